// A suffix that CMake compiles as C++.
#include "toolkit/app/window.h"
