// Program code, whatever its name says.
#include <X11/Xlib.h>
