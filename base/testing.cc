#include "base/testing.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/error.h"

namespace base::testing {

TempDir::TempDir(std::string_view prefix, std::string parent) {
  if (parent.empty()) {
    std::error_code ec;
    parent = std::filesystem::temp_directory_path(ec).string();
    if (ec) parent = "/tmp";
  }
  const std::string pattern = parent + "/" + std::string(prefix) + "XXXXXX";
  std::string name = pattern;  // mkdtemp writes into it, also when it fails
  if (mkdtemp(name.data()) == nullptr) Fatal(OsError("mkdtemp", pattern, errno).Message());
  path_ = std::move(name);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
  std::string p = path_;
  p += '/';
  p += name;
  return p;
}

}  // namespace base::testing
