// The owner of a file descriptor.
#pragma once

namespace base {

// Holds one descriptor (or none, -1) and closes it when it goes, silently.
// Move-only; a moved-from owner holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release();
  // Closes the held descriptor, if any, and holds fd instead.
  void reset(int fd = -1);
  // Closes now and returns close(2)'s errno, 0 on success or when none was
  // held. The descriptor is gone whatever the result (on Linux also after
  // EINTR), so the caller decides which failures to report.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace base
