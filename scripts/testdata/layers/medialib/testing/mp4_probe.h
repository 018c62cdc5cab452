// The media library's test support, in a folder of its own.
