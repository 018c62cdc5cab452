/*
 * Writes a whole buffer to a file through one owned descriptor, and compares two paths by the
 * device and inode they reach.
 */
#include "base/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"

namespace base {

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return OsError("open", path, errno);
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at done; on EINTR it retries
  // without moving done.
  while (done < data.size()) {
    ssize_t n = write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  // The file is closed here rather than left to the destructor, which ignores the result, so a
  // failing close is reported.
  if (int e = fd.Close(); e != 0) return OsError("close", path, e);
  return Error();
}

bool SameFile(const char* path, const char* other) {
  if (path == nullptr || other == nullptr) return false;
  struct stat a;
  struct stat b;
  return stat(path, &a) == 0 && stat(other, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace base
