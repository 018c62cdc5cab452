// A widget records operations; it never draws through the renderer.
#include "toolkit/gpu/gpu.h"
#include "toolkit/op/op.h"
