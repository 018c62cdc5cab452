// The scan for the start codes that introduce the units of an H.264 or H.265
// elementary stream (Annex B) and the packets of an MPEG program stream.
#pragma once

#include <cstdint>

namespace base {

// The first byte of the first 00 00 01 in [p, end), or end (also when p is
// at or past end).
const uint8_t* FindStartCode(const uint8_t* p, const uint8_t* end);

// The first byte of the first 00 00 00 01 in [p, end), or end.
const uint8_t* FindLongStartCode(const uint8_t* p, const uint8_t* end);

}  // namespace base
