// A text header that reaches into the renderer's internals.
#pragma once
#include "toolkit/gpu/internal/driver/driver.h"
