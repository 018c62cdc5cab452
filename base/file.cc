#include "base/file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace base {

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return OsError("open", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return OsError("write", path, e);
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return OsError("close", path, errno);
  return Error();
}

}  // namespace base
