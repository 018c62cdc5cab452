// top.cc
