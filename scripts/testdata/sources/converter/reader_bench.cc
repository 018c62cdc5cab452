// converter/reader_bench.cc
