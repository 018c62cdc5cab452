// Program code, whatever its name says.
#include "base/testing.h"
