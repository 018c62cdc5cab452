// base/alloc_testing.cc
