// tools/plain.c
