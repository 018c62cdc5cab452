// converter/bench/split.cc
