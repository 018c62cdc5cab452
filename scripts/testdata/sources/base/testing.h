// base/testing.h
