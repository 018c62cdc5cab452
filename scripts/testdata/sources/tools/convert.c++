// tools/convert.c++
