// A media library stand-in for the end-to-end test that holds each
// conversion back until the file "$KMGATE_DIR/open" exists, then writes an
// empty output and succeeds. So a test can stop a batch while a file is
// certainly being converted.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" __attribute__((visibility("default"))) int km_ffmpeg_raw_to_mp4(const char*, int, double,
                                                                           const char*, int, int,
                                                                           int, int, const char*,
                                                                           const char* output) {
  const char* dir = std::getenv("KMGATE_DIR");
  const std::string gate = std::string(dir != nullptr ? dir : ".") + "/open";
  while (access(gate.c_str(), F_OK) != 0) usleep(20000);
  if (FILE* f = std::fopen(output, "wb")) std::fclose(f);
  return 0;
}
