// The renderer: no Xlib of its own, and no test support.
#include <X11/Xlib.h>

#include "toolkit/gpu/testing.h"
