// converter/testing/recordings.h
