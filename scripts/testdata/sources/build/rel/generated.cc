// build/rel/generated.cc
