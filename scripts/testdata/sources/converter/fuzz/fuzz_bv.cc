// converter/fuzz/fuzz_bv.cc
