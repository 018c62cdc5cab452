// The GL function table: the one home of the GLES headers.
#pragma once
#include <GLES3/gl31.h>
