// A suffix that CMake compiles as C++.
#include "toolkit/gpu/gpu.h"
