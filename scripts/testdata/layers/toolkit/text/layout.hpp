#include "toolkit/gpu/internal/driver/driver.h"
