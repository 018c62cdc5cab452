// The H.265 parameter sets that go into an MP4's sample description.
#pragma once

#include <cstdint>
#include <vector>

namespace medialib {

// Of the parameter sets of an H.265 extradata block (each NAL unit after a
// 4-byte start code, as the probe gathers them), those that the sample
// description is to list, in their order: of each VPS, SPS and PPS id the
// last only, as a decoder keeps them, and no SPS whose reference picture
// sets FFmpeg's MP4 muxer would read on past its end (see
// parameter_sets.cc). The units are taken as the muxer splits them, at
// every start code, and each goes out after a 4-byte one. Units of other
// types, and units too short to carry an id, are left as they are. Empty when no VPS, SPS or PPS is
// left: the stream cannot be described.
std::vector<uint8_t> HevcSampleDescriptionSets(const std::vector<uint8_t>& sets);

}  // namespace medialib
