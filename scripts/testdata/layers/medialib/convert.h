// An internal header of the media library.
