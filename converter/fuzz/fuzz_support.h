// Shared by the fuzz targets: a scratch folder (also $TMPDIR, so that the
// readers' temporary directories land there) and a way to hand the input to
// the readers as a file, which is all they take.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/testing.h"

namespace converter::fuzz {

// Made on first use and removed with its contents when the fuzzer exits.
struct scratchFolder {
  // /dev/shm keeps the file round trips off the disk when it is there.
  base::testing::TempDir dir{"kmconverter-fuzz-",
                             access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"};
  scratchFolder() {
    setenv("TMPDIR", dir.path().c_str(), 1);
    // No media library: the conversion stops at the load, after the split.
    setenv("KMFFMPEG_PATH", "/nonexistent/ffmpeg.so", 1);
  }
};

inline const std::string& scratch() {
  static const scratchFolder folder;
  return folder.dir.path();
}

// Writes data to a file named name in the scratch folder and returns its path.
inline std::string writeInput(const uint8_t* data, size_t size, const std::string& name) {
  std::string path = scratch() + "/" + name;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (base::WriteFile(path, bytes, 0600)) std::abort();
  return path;
}

// The readers must leave nothing behind in the scratch folder but the input.
inline void checkClean(const std::string& input) {
  for (const auto& entry : std::filesystem::directory_iterator(scratch())) {
    if (entry.path() != input) {
      std::fprintf(stderr, "left behind: %s\n", entry.path().c_str());
      std::abort();
    }
  }
}

}  // namespace converter::fuzz
