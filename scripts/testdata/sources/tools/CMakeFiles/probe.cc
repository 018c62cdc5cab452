// tools/CMakeFiles/probe.cc
