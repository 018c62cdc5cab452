// Test support: the readers and their steps on a recording named by its
// path, opened here for the one call (the engine itself reads the recording
// it holds open, through the File forms in converter/readers.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "converter/ffmpeg_bridge.h"
#include "converter/fileio.h"
#include "converter/ranges.h"
#include "converter/readers.h"

namespace converter::testing {

// bvConvert and tdvrConvert of the recording at input, opened with job's
// cancel flag and held by job from here on.
base::Error bvConvert(const std::string& input, internal::Job job);
base::Error tdvrConvert(const std::string& input, internal::Job job);

// parseXM of the recording at input.
base::Result<internal::XMSplit> parseXM(const std::string& input,
                                        const std::atomic<bool>* cancel = nullptr);

// detectElementaryCodec of the first kCodecProbeBytes of the file at path,
// or of the video that the ranges of the file at path hold; 0 when the
// file cannot be read.
int detectElementaryCodec(const std::string& path);
int detectElementaryCodec(const std::string& path, const internal::ByteRanges& ranges);

// readVideoRanges of the file at path.
base::Result<std::vector<uint8_t>> readVideoRanges(const std::string& path,
                                                   const internal::ByteRanges& ranges,
                                                   size_t limit = SIZE_MAX);

// tdvrTimes of the TDVR recording at input.
base::Result<internal::PsTimes> tdvrTimes(const std::string& input,
                                          const std::atomic<bool>* cancel = nullptr);

// extractMPEGPSAudio of the TDVR recording at input.
base::Result<int64_t> extractMPEGPSAudio(const std::string& input, const std::string& audioPath,
                                         const std::atomic<bool>* cancel = nullptr);

// detectG711 of the TDVR recording at input; "pcm_alaw" when it cannot be
// opened.
std::string detectG711(const std::string& input, const std::atomic<bool>* cancel = nullptr);

// wholeProgramStreamLength of the whole file at input, as large as it is
// now.
base::Result<internal::ProgramStreamLength> wholeProgramStreamLength(const std::string& input);

}  // namespace converter::testing
