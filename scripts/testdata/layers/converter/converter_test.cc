// An engine test reads the MP4 files back with the media library's test
// support (allowed); it opens no window.
#include <X11/Xlib.h>

#include "base/testing.h"
#include "medialib/testing/mp4_probe.h"
