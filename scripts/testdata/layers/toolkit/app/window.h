// The window, in the highest layer of the toolkit.
