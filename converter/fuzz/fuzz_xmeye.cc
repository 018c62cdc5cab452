// The XMeye splitter and codec probe on any bytes.
#include "converter/fuzz/fuzz_support.h"
#include "converter/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace converter::internal;
  std::string path = converter::fuzz::writeInput(data, size, "rec.h264");
  {
    auto file = File::OpenInput(path);
    if (!file.ok()) std::abort();
    auto split = parseXM(*file);
    if (split.ok()) {
      int codec = detectElementaryCodec(*file, split->videoRanges);
      // The probe on the split's video ranges must answer 0, 264 or 265.
      if (codec != 0 && codec != 264 && codec != 265) std::abort();
      // A split that succeeds must report a positive frame rate and at least one video or audio
      // unit.
      if (split->fps <= 0 || split->videoCount + split->audioCount == 0) std::abort();
    }
  }
  converter::fuzz::checkClean(path);
  return 0;
}
