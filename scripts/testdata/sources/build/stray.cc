// build/stray.cc
