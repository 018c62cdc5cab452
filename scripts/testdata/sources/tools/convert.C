// tools/convert.C
