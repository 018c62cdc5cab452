// A path from the folder of the file, by way of ".".
#include "./../medialib/convert.h"
