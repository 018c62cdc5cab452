// Test support beside the program code.
#include "testing.h"
