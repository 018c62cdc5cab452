// DetectFormat on any bytes, under each name rule.
#include "converter/converter.h"
#include "converter/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace converter;
  static const char* names[] = {"rec.h264", "rec.H265", "rec.264", "rec.bin"};
  // The input's size picks the name, so every name is reached; a 6-byte input, for example, is
  // written as rec.264.
  std::string name = names[size % 4];
  std::string path = fuzz::writeInput(data, size, name);
  std::string_view format = String(DetectFormat(path));
  // Any answer other than these four format names fails the run.
  if (format != "bv" && format != "tdvr" && format != "xmeye" && format != "unknown") {
    std::abort();
  }
  std::filesystem::remove(path);
  return 0;
}
