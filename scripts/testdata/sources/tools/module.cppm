// tools/module.cppm
