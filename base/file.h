// Whole-file helpers on the operating system's calls.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace base {

// Creates or truncates path (permission bits mode for a new file) and writes
// data to it whole. The error names the failing call and the path.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// True when both paths name one existing file (the same device and inode),
// so through hard links, symbolic links and any spelling. A null path names
// no file.
bool SameFile(const char* path, const char* other);

// The deleter of a std::unique_ptr<std::FILE, FileCloser>.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace base
