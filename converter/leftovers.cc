#include "converter/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "medialib/partial_name.h"

namespace converter::internal {

TempDir::~TempDir() { remove(); }

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
  other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    lock_ = std::move(other.lock_);
    other.path_.clear();
  }
  return *this;
}

void TempDir::remove() {
  if (path_.empty()) return;
  // Removed while still locked, so that no scan takes it for a stale one
  // half way.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
  lock_.reset();
}

namespace {

// flock(2), retried on EINTR; true when the lock was taken.
bool lockFile(int fd, int how) {
  for (;;) {
    if (flock(fd, how) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// How many fresh directories Create makes before it gives up, each one lost
// to a scan of another process that removed it before it was locked.
constexpr int kCreateAttempts = 100;

std::string tempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
}

}  // namespace

base::Result<TempDir> TempDir::Create(Format format) {
  const char* prefix = nullptr;
  for (const TempDirPrefix& p : kTempDirPrefixes) {
    if (p.format == format) prefix = p.prefix;
  }
  if (prefix == nullptr) {
    return base::Errorf("no temporary folder for format %s", std::string(String(format)).c_str());
  }
  std::string pattern = tempRoot() + "/" + prefix + "XXXXXX";
  for (int attempt = 0; attempt < kCreateAttempts; attempt++) {
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return base::OsError("mkdtemp", pattern, errno);
    base::UniqueFd fd(open(name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      int e = errno;
      // Gone already (a scan took it) or never ours to open.
      rmdir(name.data());
      if (e == ENOENT) continue;
      return base::OsError("open", name.data(), e);
    }
    if (!lockFile(fd.get(), LOCK_EX)) {
      int e = errno;
      rmdir(name.data());
      return base::OsError("flock", name.data(), e);
    }
    // A scan of another process may have locked and removed the empty
    // directory between mkdtemp and our lock: what is locked must still be
    // linked, or the files would go into a removed directory.
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || st.st_nlink == 0) continue;
    TempDir dir;
    dir.path_ = name.data();
    dir.lock_ = std::move(fd);
    return dir;
  }
  return base::OsError("mkdtemp", pattern, EEXIST);
}

namespace {

// Removes the entry name of the folder open as dirFd (spelt path) when it is
// a directory (dir) or a regular file (!dir) of this user that nobody holds
// locked. The lock is taken on a descriptor of our own: an owner in this
// process holds its lock on another open file, so it blocks us as well.
void removeIfUnlocked(int dirFd, const std::string& path, const char* name, bool dir) {
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (dir ? O_DIRECTORY : 0);
  base::UniqueFd fd(openat(dirFd, name, flags));
  if (!fd.valid()) return;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return;
  if ((dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) || st.st_uid != geteuid()) return;
  if (!lockFile(fd.get(), LOCK_EX | LOCK_NB)) return;
  // Still linked, and still the entry that was opened.
  struct stat now;
  if (fstat(fd.get(), &st) != 0 || st.st_nlink == 0) return;
  if (fstatat(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino) {
    return;
  }
  if (dir) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  } else {
    unlinkat(dirFd, name, 0);
  }
}

// Calls f(name) for every entry of folder.
template <typename F>
void forEachEntry(const std::string& folder, F f) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) f(dirfd(d), e->d_name);
  closedir(d);
}

}  // namespace

void RemoveStaleTempDirs() {
  const std::string root = tempRoot();
  forEachEntry(root, [&](int dirFd, const char* name) {
    for (const TempDirPrefix& p : kTempDirPrefixes) {
      if (std::string_view(name).starts_with(p.prefix)) {
        removeIfUnlocked(dirFd, root + "/" + name, name, true);
        return;
      }
    }
  });
}

bool IsPartialFileName(std::string_view name) {
  // Every output is an MP4.
  return medialib::IsPartialMp4Name(name);
}

void RemoveStalePartialFiles(const std::string& folder) {
  forEachEntry(folder, [&](int dirFd, const char* name) {
    if (IsPartialFileName(name)) removeIfUnlocked(dirFd, folder + "/" + name, name, false);
  });
}

}  // namespace converter::internal
