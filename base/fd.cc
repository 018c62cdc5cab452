/*
 * Implements the handovers of UniqueFd: move assignment goes through release and reset, reset
 * leaves a descriptor equal to the held one open, and Close releases before closing so that
 * nothing is held whatever close returns.
 */
#include "base/fd.h"

#include <cerrno>
#include <unistd.h>

namespace base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  int fd = release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace base
