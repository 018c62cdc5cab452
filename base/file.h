// Whole-file helpers on the operating system's calls.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace base {

// Creates or truncates path (permission bits mode for a new file) and writes
// data to it whole. The error names the failing call and the path.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

}  // namespace base
