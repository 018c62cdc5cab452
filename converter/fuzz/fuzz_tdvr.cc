// The TDVR audio extraction, G.711 guess and unfinished-tail check on any
// bytes.
#include "converter/fuzz/fuzz_support.h"
#include "converter/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace converter::internal;
  std::string path = converter::fuzz::writeInput(data, size, "rec.mp4");
  std::string audio = path + ".alaw";
  auto in = File::OpenInput(path);
  if (!in.ok()) std::abort();
  auto written = extractMPEGPSAudio(*in, audio);
  if (written.ok()) {
    // Payload bytes come out of the input: never more than it holds.
    if (*written < 0 || static_cast<size_t>(*written) > size) std::abort();
    if (std::filesystem::file_size(audio) != static_cast<uintmax_t>(*written)) std::abort();
  }
  std::filesystem::remove(audio);
  auto length = wholeProgramStreamLength(*in, size);
  if (!length.ok() || length->size != size || length->whole > length->size) std::abort();
  auto again = File::OpenInput(path);
  if (!again.ok()) std::abort();
  std::string law = detectG711(*again);
  if (law != "pcm_alaw" && law != "pcm_mulaw") std::abort();
  converter::fuzz::checkClean(path);
  return 0;
}
