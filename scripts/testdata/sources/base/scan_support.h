// base/scan_support.h
