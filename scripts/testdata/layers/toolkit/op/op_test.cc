// A drawing-layer test that reaches up to the window; the test support of
// base below it is allowed.
#include "base/testing.h"
#include "toolkit/app/window.h"
