// base/file.cc
