// converter/testdata/seed.cc
