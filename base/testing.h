// Test support shared by the tests of every package (target km::base_testing).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace base::testing {

// A fresh folder, made at construction and removed with its contents when the
// value goes. Made as parent/prefix + six random characters; an empty parent
// is the system's temporary directory ($TMPDIR, else /tmp). A folder that
// cannot be made stops the test program (base::Fatal): every test that asks
// for one needs it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "km-test-", std::string parent = {});
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // The path of name inside the folder.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// File names near the file system's longest (255 bytes), for the tests of
// names made from them: one of each length in bytes, "nn…n" and extension
// (".mp4"), labelled "241 bytes", and last the longest "x", "é"… and
// extension of at most 255 bytes, in two-byte characters (255 bytes for a
// four-byte extension).
struct LongName {
  std::string label;
  std::string name;
};
std::vector<LongName> LongNames(std::initializer_list<size_t> lengths, std::string_view extension);

// Runs command with /bin/sh and returns what it prints on its standard output
// and standard error, merged in the order they come. Shell gives both,
// ShellOutput only the standard output (the standard error goes where the
// test program's goes, unless the command sends it elsewhere). The exit
// status is not looked at: the callers judge the output. A shell that cannot
// be started gives "cannot run " and the command.
std::string Shell(const std::string& command);
std::string ShellOutput(const std::string& command);

}  // namespace base::testing
