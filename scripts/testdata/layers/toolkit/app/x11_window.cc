// The window backend: Xlib and xkbcommon belong here.
#include <X11/Xlib.h>
#include <xkbcommon/xkbcommon.h>

#include "toolkit/gpu/gpu.h"
