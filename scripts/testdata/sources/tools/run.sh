echo not a source
