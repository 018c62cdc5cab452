// A toolkit header that reaches up into the application.
#pragma once
#include "kmconverter/ui.h"
