// base/file_test.cc
