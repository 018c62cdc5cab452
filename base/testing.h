// Test support shared by the tests of every package (target km::base_testing).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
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

// Waiting in tests. A wait ends as soon as what it waits for has happened;
// its deadline only bounds a wait for something that never comes, and it
// grows with the machine's load, so that a test a quiet machine passes does
// not fail on a busy one.

// How many times slower than when quiet this machine runs now: the load
// average of the last minute per core this process may run on, at least 1,
// at most 10.
double LoadFactor();

// A deadline of quiet (what the wait may take on a quiet machine) times
// LoadFactor(), which is read again at every look: load that comes while a
// test waits lengthens its wait.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds quiet);
  bool Expired() const;
  // When the quiet budget ends; the deadline is never earlier.
  std::chrono::steady_clock::time_point QuietEnd() const { return start_ + quiet_; }
  // How long the wait has taken and against what: "12.3 s (budget 10 s
  // quiet, load factor 1.2)".
  std::string Waited() const;

 private:
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds quiet_;
};

// Looks at done every poll until it returns true, or fails when the deadline
// has passed first with "waited 12.3 s (budget ...) for " and what.
::testing::AssertionResult WaitUntil(const std::function<bool()>& done, std::string_view what,
                                     std::chrono::milliseconds quiet = std::chrono::seconds(10),
                                     std::chrono::milliseconds poll = std::chrono::milliseconds(5));

// Waits for the child process pid to end and sets *status as waitpid does.
// Past the deadline (quiet on a quiet machine) the child is killed and
// reaped, and the failure says what it was: "waited ... for " and what.
// A failed waitpid (pid no child of this process) fails with its error.
::testing::AssertionResult WaitForChild(int pid, std::string_view what, int* status,
                                        std::chrono::milliseconds quiet = std::chrono::seconds(60));

}  // namespace base::testing
