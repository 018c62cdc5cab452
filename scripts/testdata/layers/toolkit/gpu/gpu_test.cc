// A renderer test opens a window of its own and uses its package's test
// support: both allowed.
#include <X11/Xlib.h>

#include "toolkit/gpu/testing.h"
