// A module interface unit.
#include "toolkit/op/op.h"
