// A path from the folder of the file.
#include "../app/window.h"
