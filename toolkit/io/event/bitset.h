// Bit operators for the enumerations of the input packages that are bit sets
// (modifiers, pointer kinds, buttons, window actions): those of base/bitset.h.
// An enumeration opts in by declaring `constexpr bool EnableBitOps(E) { return
// true; }` in its own namespace, which then says TOOLKIT_IO_BIT_OPS.
#pragma once

#include "base/bitset.h"

// Brings the bit operators into a namespace so that argument-dependent lookup
// finds them for the namespace's own bit sets.
#define TOOLKIT_IO_BIT_OPS BASE_BIT_OPS
