// An error dropped on the floor: the project's flags refuse to compile it.
#include "base/error.h"

base::Error Check();

void Caller() { Check(); }
