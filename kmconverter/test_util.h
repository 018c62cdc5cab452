// Helpers shared by the application's tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/testing.h"
#include "kmconverter/model.h"

namespace kmconverter {

// The tests' hand on a Model's batch and dialog state, for states that no
// sequence of its calls reaches at a chosen moment (a batch that runs with
// no worker, a queue closed mid-file, a planned frame).
struct modelTesting {
  // A batch that runs with no worker (an open, empty queue), or none.
  static void setRunning(Model& m, bool on) {
    m.progress_ = on ? std::make_shared<base::Queue<convMsg>>(kProgressSlots) : nullptr;
  }
  static std::shared_ptr<base::Queue<convMsg>>& progress(Model& m) { return m.progress_; }
  static progressPacer& pacer(Model& m) { return m.pacer_; }
  // Some result queue or dialog program is still held.
  static bool holdsDialog(const Model& m) {
    return m.addResult_ || m.folderResult_ || m.dialogProc_;
  }
  static bool holdsFolderResult(const Model& m) { return m.folderResult_ != nullptr; }
  static bool holdsAddResult(const Model& m) { return m.addResult_ != nullptr; }
};

}  // namespace kmconverter

namespace kmconverter::testing {

// A fresh folder under the temporary directory, removed with its contents.
class TempDir : public base::testing::TempDir {
 public:
  TempDir() : base::testing::TempDir("kmconverter-test-") {}
};

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), mode);
}

inline std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kmconverter::testing
