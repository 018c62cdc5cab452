// The BV reader on any bytes: the header, the frame walk and the split.
#include "converter/fuzz/fuzz_support.h"
#include "converter/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace converter::internal;
  std::string path = converter::fuzz::writeInput(data, size, "rec.avi");
  {
    auto file = File::OpenInput(path);
    if (!file.ok()) std::abort();
    auto state = StateOf(*file);
    if (!state.ok()) std::abort();
    base::Error err =
        bvConvert({.output = path + ".mp4", .recording = &*file, .recordingState = *state});
    if (!err) std::abort();  // there is no media library to succeed with
  }
  converter::fuzz::checkClean(path);
  return 0;
}
