// Key names: the keyboard library is the window's business.
#pragma once
#include <xkbcommon/xkbcommon.h>
