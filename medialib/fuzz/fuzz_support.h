// Shared by the media library's fuzz targets: a scratch folder, and the
// input handed over as a file, which is all the library reads.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/testing.h"

namespace medialib::fuzz {

// Made on first use and removed with its contents when the fuzzer exits;
// /dev/shm keeps the round trips off the disk when it is there.
inline const std::string& scratch() {
  static const base::testing::TempDir dir{"medialib-fuzz-",
                                          access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"};
  return dir.path();
}

// Writes data to the file name in the scratch folder and returns its path.
inline std::string writeInput(const uint8_t* data, size_t size, const std::string& name) {
  std::string path = scratch() + "/" + name;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (base::WriteFile(path, bytes, 0600)) std::abort();
  return path;
}

// Stops with a message when a check fails, so that libFuzzer keeps the input.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

// Everything in the scratch folder but keep is removed; a partial file of
// the library (".part") there is a failure.
inline void checkOnly(const std::string& keep1, const std::string& keep2 = "",
                      const std::string& keep3 = "") {
  for (const auto& entry : std::filesystem::directory_iterator(scratch())) {
    const std::string p = entry.path();
    if (p == keep1 || p == keep2 || p == keep3) continue;
    std::fprintf(stderr, "left behind: %s\n", p.c_str());
    std::abort();
  }
}

}  // namespace medialib::fuzz
