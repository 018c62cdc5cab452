// The library's policy for FFmpeg's own log: errors only, to standard error.
#pragma once

namespace medialib {

// Installs the policy; idempotent and safe from any thread. The log level and
// callback are process-wide FFmpeg state.
void SetUpLog();

// While alive, FFmpeg messages raised on the creating thread are dropped,
// for steps whose complaints are expected and handled by the caller.
class QuietLog {
 public:
  explicit QuietLog(bool on);
  ~QuietLog();
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  bool on_;
};

}  // namespace medialib
