// Test support shared by the tests of every package (target km::base_testing).
#pragma once

#include <string>
#include <string_view>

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

}  // namespace base::testing
