// Shared by the fuzz targets: a scratch folder (also $TMPDIR, so that the
// readers' temporary directories land there) and a way to hand the input to
// the readers as a file, which is all they take.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace converter::fuzz {

inline const std::string& scratch() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string& dir = *new std::string([] {
    // /dev/shm keeps the file round trips off the disk when it is there.
    std::string root = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = root + "/kmconverter-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    setenv("TMPDIR", pattern.c_str(), 1);
    // No media library: the conversion stops at the load, after the split.
    setenv("KMFFMPEG_PATH", "/nonexistent/ffmpeg.so", 1);
    std::atexit([] { std::filesystem::remove_all(scratch()); });
    return pattern;
  }());
  return dir;
}

// Writes data to a file named name in the scratch folder and returns its path.
inline std::string writeInput(const uint8_t* data, size_t size, const std::string& name) {
  std::string path = scratch() + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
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
