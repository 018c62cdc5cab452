// A suffix that CMake compiles as C++.
#include <xkbcommon/xkbcommon.h>
