// A source by another suffix is read all the same.
#include "toolkit/gpu/gpu.h"
