/*
 * Implements the shared test helpers: a mkdtemp folder removed with its contents when the value
 * goes, file names built to exact byte lengths, and shell commands whose output is read whole
 * through popen.
 */
#include "base/testing.h"

#include <cerrno>
#include <cstdio>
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
  // The error_code form does not throw from the destructor; a folder that cannot be removed is
  // left behind.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
  std::string p = path_;
  p += '/';
  p += name;
  return p;
}

std::vector<LongName> LongNames(std::initializer_list<size_t> lengths, std::string_view extension) {
  std::vector<LongName> names;
  for (size_t n : lengths) {
    // n must be at least the extension's length: 236 with ".mp4" gives 232 'n' bytes and then the
    // extension.
    names.push_back({std::to_string(n) + " bytes",
                     std::string(n - extension.size(), 'n') + std::string(extension)});
  }
  // Each é is two bytes and is added while the name still fits in 255 bytes: with ".mp4" the loop
  // stops at 1 + 125·2 bytes, and 251 + 4 = 255.
  std::string twoByte = "x";
  while (twoByte.size() + 2 + extension.size() <= 255) twoByte += "\u00e9";
  names.push_back({"255 bytes of two-byte characters", twoByte + std::string(extension)});
  return names;
}

std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "cannot run " + command;
  // Reads in 64 KiB pieces until end of file, so output of any length is kept whole.
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Grouped, so that the whole command's standard error joins, not only its
// last part's.
std::string Shell(const std::string& command) { return ShellOutput("{ " + command + "\n} 2>&1"); }

}  // namespace base::testing
