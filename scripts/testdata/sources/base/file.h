// base/file.h
