#include "converter/output_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <unordered_set>

#include "base/fd.h"
#include "base/path.h"
#include "base/utf8.h"

namespace converter {

namespace {

FileStamp stampOf(const struct stat& st) {
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<unsigned>(st.st_mode), static_cast<int64_t>(st.st_size),
                   int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The stamp of the entry name of the folder open as dirFd.
std::optional<FileStamp> stampAt(int dirFd, const char* name) {
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return stampOf(st);
}

// The longest file name the folder takes: its file system's, or that of the
// nearest folder above it that exists (where it will be made); NAME_MAX when
// none can tell.
size_t nameMax(std::string folder) {
  for (;;) {
    long n = pathconf(folder.c_str(), _PC_NAME_MAX);
    if (n > 0) return static_cast<size_t>(n);
    if (errno != ENOENT && errno != ENOTDIR) break;
    std::string up = base::DirName(folder);
    if (up == folder) break;
    folder = std::move(up);
  }
  return NAME_MAX;
}

// The longest start of text of at most max bytes that ends between two
// characters (a byte that is no well-formed character counts as one).
std::string_view cutAtCharacter(std::string_view text, size_t max) {
  size_t end = 0;
  while (end < text.size()) {
    auto r = base::DecodeRune(text.substr(end));
    if (end + static_cast<size_t>(r.size) > max) break;
    end += static_cast<size_t>(r.size);
  }
  return text.substr(0, end);
}

char32_t foldRune(char32_t r) {
  if (r >= U'A' && r <= U'Z') return r + 0x20;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;  // Latin-1 À to Þ, not ×
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;             // Cyrillic А to Я
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;             // Cyrillic Ѐ to Џ
  return r;
}

}  // namespace

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return stampOf(st);
}

std::string NumberedOutputName(std::string_view output, int n) {
  if (n <= 1) return std::string(output);
  const size_t slash = output.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? "" : output.substr(0, slash + 1);
  const std::string_view name = output.substr(folder.size());
  const std::string_view ext = base::Extension(name);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  std::string suffix = " (" + std::to_string(n) + ")";
  suffix += ext;
  const size_t limit = nameMax(folder.empty()       ? std::string(".")
                               : folder.size() == 1 ? std::string("/")
                                                    : std::string(folder.substr(0, slash)));
  if (stem.size() + suffix.size() > limit) {
    stem = cutAtCharacter(stem, limit > suffix.size() ? limit - suffix.size() : 0);
  }
  std::string numbered(folder);
  numbered += stem;
  numbered += suffix;
  return numbered;
}

std::string FoldCase(std::string_view name) {
  std::string folded;
  folded.reserve(name.size());
  while (!name.empty()) {
    auto r = base::DecodeRune(name);
    if (r.rune == base::kReplacementRune) {
      // Bytes that are no character stay as they are.
      folded.append(name.substr(0, static_cast<size_t>(r.size)));
    } else {
      base::AppendRune(folded, foldRune(r.rune));
    }
    name.remove_prefix(static_cast<size_t>(r.size));
  }
  return folded;
}

bool FoldsCase(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return false;
  std::unordered_set<std::string> names;
  while (dirent* e = readdir(d)) names.insert(e->d_name);
  bool folds = false;
  for (const std::string& name : names) {
    // The other spelling of an ASCII letter, where the folder lists no such
    // name of its own: a lookup that finds it finds this entry's file.
    std::string other = name;
    for (char& c : other) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 0x20);
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c + 0x20);
      }
    }
    if (other == name || names.count(other)) continue;
    struct stat st;
    folds = fstatat(dirfd(d), other.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    break;
  }
  closedir(d);
  return folds;
}

namespace internal {

namespace {

int systemRename(int dirFd, const char* from, const char* to, unsigned flags) {
  return renameat2(dirFd, from, dirFd, to, flags);
}

int systemLink(int dirFd, const char* from, const char* to) {
  return linkat(dirFd, from, dirFd, to, 0);
}

// How many names PlaceFile tries before it gives up.
constexpr int kMaxNames = 10000;

// A rename flag the file system does not know, or no renameat2 at all.
bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP; }

std::string lastElement(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Puts temp at target, both in the folder dirFd, where nothing is there: 0,
// EEXIST when something is, or another errno value.
int putWhereFree(int dirFd, const char* temp, const char* target, const RenameCalls& calls) {
  if (calls.Rename(dirFd, temp, target, RENAME_NOREPLACE) == 0) return 0;
  if (!unsupported(errno)) return errno;
  // No RENAME_NOREPLACE on this file system (a FUSE one): a new link fails
  // just as surely where the name is taken.
  if (calls.Link(dirFd, temp, target) == 0) {
    unlinkat(dirFd, temp, 0);
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  if (errno != EPERM && errno != ENOTSUP && errno != EMLINK) return errno;
  // NOTE: no links either (FAT): a rename where nothing is seen, which
  // another program could beat by a few microseconds.
  struct stat st;
  if (fstatat(dirFd, target, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return calls.Rename(dirFd, temp, target, 0) == 0 ? 0 : errno;
}

// Puts temp at target, both in the folder dirFd, over the file stamped `old`
// only: 0, EEXIST when another file is there, ENOENT when nothing is, or
// another errno value.
int putOver(int dirFd, const char* temp, const char* target, const FileStamp& old,
            const RenameCalls& calls) {
  std::optional<FileStamp> now = stampAt(dirFd, target);
  if (!now) return ENOENT;
  if (*now != old || S_ISDIR(now->Mode)) return EEXIST;
  // The swap is atomic; what it brings out must still be that file, since
  // another program may have put its own there since the look.
  if (calls.Rename(dirFd, temp, target, RENAME_EXCHANGE) != 0) {
    if (errno == ENOENT) return ENOENT;
    if (!unsupported(errno)) return errno;
    // NOTE: no exchange on this file system: a plain rename after the look.
    return calls.Rename(dirFd, temp, target, 0) == 0 ? 0 : errno;
  }
  if (stampAt(dirFd, temp) == old) {
    unlinkat(dirFd, temp, 0);
    return 0;
  }
  // Another file came between the look and the swap: it goes back.
  // NOTE: the swap back cannot fail where the swap just worked (the same two
  // names in the same folder); should it, the error keeps the conversion
  // from reporting success.
  if (calls.Rename(dirFd, temp, target, RENAME_EXCHANGE) != 0) return errno;
  return EEXIST;
}

}  // namespace

const RenameCalls& SystemRenameCalls() {
  static const RenameCalls calls{systemRename, systemLink};
  return calls;
}

int PlaceFile(const std::string& temp, const std::string& output, OutputName& rule,
              std::string* final, const RenameCalls& calls) {
  base::UniqueFd dir(open(base::DirName(temp).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno;
  return PlaceFileIn(dir.get(), temp, output, rule, final, calls);
}

int PlaceFileIn(int dirFd, const std::string& temp, const std::string& output, OutputName& rule,
                std::string* final, const RenameCalls& calls) {
  const std::string folder = base::DirName(temp);
  const std::string tempName = lastElement(temp);
  std::string target = lastElement(output);
  for (int tried = 0; tried < kMaxNames; tried++) {
    int err = ENOENT;
    if (tried == 0 && rule.Replaceable) {
      err = putOver(dirFd, tempName.c_str(), target.c_str(), *rule.Replaceable, calls);
    }
    if (err == ENOENT) err = putWhereFree(dirFd, tempName.c_str(), target.c_str(), calls);
    if (err == 0) {
      auto now = base::OpenFolderPath(dirFd);
      std::string where = now.ok() ? *now : folder;
      if (where != "/") where += '/';
      *final = where + target;
      return 0;
    }
    if (err != EEXIST) return err;
    std::string next = rule.Next ? rule.Next() : std::string();
    if (next.empty()) return EEXIST;
    target = lastElement(next);
  }
  return EEXIST;
}

}  // namespace internal

}  // namespace converter
