// Test support of the lowest layer.
