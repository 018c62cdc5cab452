// The renderer's test support.
