// Template definitions, included by a header.
#include "toolkit/gpu/internal/driver/driver.h"
