// A media library stand-in for the end-to-end test that holds each
// conversion back until the file "$KMGATE_DIR/open" exists, then writes an
// empty output and succeeds. So a test can stop a batch while a file is
// certainly being converted. It takes the program's interrupt check from
// the job of km_ffmpeg_convert, which the program uses (the ten-argument
// call has none), and, unless
// $KMGATE_UNINTERRUPTIBLE is set, gives up when that asks it to (failing
// with KM_FFMPEG_ECANCELED), as the real library does.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "medialib/kmffmpeg.h"

namespace {
int held(int (*interrupt)(void*), void* opaque, const char* output) {
  const char* dir = std::getenv("KMGATE_DIR");
  const std::string gate = std::string(dir != nullptr ? dir : ".") + "/open";
  const bool interruptible = std::getenv("KMGATE_UNINTERRUPTIBLE") == nullptr;
  while (access(gate.c_str(), F_OK) != 0) {
    if (interruptible && interrupt != nullptr && interrupt(opaque) != 0) return -6;
    usleep(20000);
  }
  if (FILE* f = std::fopen(output, "wb")) std::fclose(f);
  return 0;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int km_ffmpeg_raw_to_mp4(const char*, int, double,
                                                                           const char*, int, int,
                                                                           int, int, const char*,
                                                                           const char* output) {
  return held(nullptr, nullptr, output);
}

extern "C" __attribute__((visibility("default"))) int km_ffmpeg_convert(const km_ffmpeg_job* job) {
  return held(job->interrupt, job->opaque, job->output_path);
}
