// base/engine_test_support.h
