// A path that climbs out of its folder and into another.
#include "toolkit/op/../app/window.h"
