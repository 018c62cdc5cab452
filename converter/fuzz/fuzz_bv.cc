// The BV reader on any bytes: the header, the frame walk and the split.
#include "converter/fuzz/fuzz_support.h"
#include "converter/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = converter::fuzz::writeInput(data, size, "rec.avi");
  base::Error err = converter::internal::bvConvert(path, {.output = path + ".mp4"});
  if (!err) std::abort();  // there is no media library to succeed with
  converter::fuzz::checkClean(path);
  return 0;
}
