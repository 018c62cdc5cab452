// base/latest.cc
