#include "kmconverter/config.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"

namespace kmconverter {
namespace {

// A line may hold this many bytes before its line feed; the last line, when it
// has none, one more. A longer line ends the reading.
constexpr size_t kMaxLine = 65535;

// The file may hold this many bytes; a larger one is no settings file of
// this program's (it writes six short lines), and reading it would delay
// the window.
constexpr off_t kMaxFile = 1 << 20;

// The boolean spellings the file accepts; anything else is false.
bool parseBool(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

void applyLine(std::string_view line, savedSettings& s) {
  line = base::TrimSpace(line);
  if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = base::TrimSpace(line.substr(0, eq));
  std::string_view value = base::TrimSpace(line.substr(eq + 1));
  if (key == "lang") {
    s.lang = value == "en" ? LangEN : LangRU;
  } else if (key == "dark") {
    s.dark = parseBool(value);
  } else if (key == "aspect") {
    s.aspect = (value == "4:3" || value == "16:9") ? std::string(value) : std::string();
  } else if (key == "filter_g711") {
    s.filterG711 = parseBool(value);
  } else if (key == "output_dir") {
    if (!value.empty()) s.outputDir = std::string(value);
  }
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The file a path names through its symbolic links, each followed as the
// file system would (a relative target from the link's folder); a path that
// is no link is itself. A dangling link gives the missing target, which a
// save then creates. Fails after as many links as the system follows.
base::Result<std::string> followLinks(std::string path) {
  constexpr int kMaxLinks = 40;
  for (int i = 0; i < kMaxLinks; i++) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    base::Result<std::string> target = base::ReadLink(path);
    if (!target.ok()) return target.error();
    if (target->empty() || (*target)[0] != '/') {
      *target = std::string(base::DirNameAsSpelt(path)) + "/" + *target;
    }
    path = std::move(*target);
  }
  return base::OsError("readlink", path, ELOOP);
}

// Writes all of data to fd; the error names the call and path.
base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::OsError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A new file beside target for its next content, created exclusively (mode
// bits 0644 before the umask); its path in *tmp.
base::UniqueFd createBeside(const std::string& target, std::string* tmp, int* err) {
  const std::string dir(base::DirNameAsSpelt(target));
  const size_t slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  for (int attempt = 0; attempt < 100; attempt++) {
    uint32_t tag = 0;
    if (getrandom(&tag, sizeof tag, 0) != sizeof tag) tag = static_cast<uint32_t>(attempt);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x.new", tag);
    *tmp = dir + "/." + name + suffix;
    base::UniqueFd fd(
        open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.valid() || errno != EEXIST) {
      *err = errno;
      return fd;
    }
  }
  *err = EEXIST;
  return {};
}

// Truncates the regular file at target and writes data into it, for a
// folder where no new file may be made.
base::Error rewriteInPlace(const std::string& target, std::string_view data) {
  base::UniqueFd fd(open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return base::OsError("open", target, errno);
  if (base::Error err = writeAll(fd.get(), data, target)) return err;
  if (fsync(fd.get()) != 0) return base::OsError("fsync", target, errno);
  if (int e = fd.Close(); e != 0) return base::OsError("close", target, e);
  return {};
}

// Replaces the regular file at target (or creates it) with data, so that
// target holds either its old content or all of the new one, whatever
// happens meanwhile: the data goes into a new file beside it, which is
// flushed to disk and then renamed over it. A file there keeps its
// permission bits. A target that is not a regular file, or that this
// process may not write (a read-only file), is left alone and fails. A
// writable file in a folder that takes no new file (a read-only folder) is
// rewritten in place instead: a crash meanwhile may then leave it short.
base::Error replaceFile(const std::string& target, std::string_view data) {
  struct stat old;
  const bool existed = lstat(target.c_str(), &old) == 0;
  if (existed) {
    if (!S_ISREG(old.st_mode)) return base::Error(target + " is not a regular file");
    if (access(target.c_str(), W_OK) != 0) return base::OsError("access", target, errno);
  }
  std::string tmp;
  int openErr = 0;
  base::UniqueFd fd = createBeside(target, &tmp, &openErr);
  if (!fd.valid() && existed && (openErr == EACCES || openErr == EPERM)) {
    return rewriteInPlace(target, data);
  }
  if (!fd.valid()) return base::OsError("open", tmp, openErr);
  base::Error err = writeAll(fd.get(), data, tmp);
  if (!err && existed && fchmod(fd.get(), old.st_mode & 07777) != 0) {
    err = base::OsError("chmod", tmp, errno);
  }
  if (!err && fsync(fd.get()) != 0) err = base::OsError("fsync", tmp, errno);
  if (int e = fd.Close(); !err && e != 0) err = base::OsError("close", tmp, e);
  if (!err && rename(tmp.c_str(), target.c_str()) != 0) {
    err = base::OsError("rename", target, errno);
  }
  if (err) {
    unlink(tmp.c_str());
    return err;
  }
  // The rename itself to disk; a failure here loses nothing that a crash
  // would not.
  base::UniqueFd dir(
      open(std::string(base::DirNameAsSpelt(target)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)fsync(dir.get());
  return {};
}

}  // namespace

std::string configPath() {
  auto exe = base::ReadLink("/proc/self/exe");
  if (!exe.ok() || exe->empty()) return "config.ini";
  return base::DirName(*exe) + "/config.ini";
}

savedSettings loadConfig() { return loadConfigFrom(configPath()); }

savedSettings loadConfigFrom(const std::string& path) {
  savedSettings s;
  s.outputDir = defaultVideoDir();
  // Only a regular file is read: a FIFO would block the reading (and the
  // window) until a writer came, and a device may be endless or change
  // state when opened. The type is looked at before opening, so that no
  // device is opened, and again on what was opened without blocking, in
  // case the file was replaced in between.
  const savedSettings defaults = s;
  auto useDefaults = [&](const std::string& why) {
    base::LogLine("settings: " + path + why + ": using the default settings");
    return defaults;
  };
  const std::string notRegular = " is not a regular file";
  const std::string tooLarge = " is larger than 1 MiB";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // A missing file is a first start; a loop of symbolic links is a fault
    // the user would not find otherwise.
    if (errno == ELOOP) return useDefaults(": " + std::string(std::strerror(ELOOP)));
    return s;
  }
  if (!S_ISREG(st.st_mode)) return useDefaults(notRegular);
  if (st.st_size > kMaxFile) return useDefaults(tooLarge);
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return s;
  if (fstat(fd.get(), &st) != 0) return s;
  if (!S_ISREG(st.st_mode)) return useDefaults(notRegular);
  if (st.st_size > kMaxFile) return useDefaults(tooLarge);
  std::string line;
  char buf[8192];
  // The file may grow while it is read.
  off_t total = 0;
  for (;;) {
    ssize_t got = read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0 && (total += got) > kMaxFile) return useDefaults(tooLarge);
    if (got <= 0) {
      // End of file, or a read error: either way the reading ends here, with
      // an unterminated last line still counted after a clean end.
      if (got == 0 && !line.empty() && line.size() <= kMaxLine + 1) applyLine(line, s);
      return s;
    }
    const size_t n = static_cast<size_t>(got);
    for (size_t i = 0; i < n; i++) {
      if (buf[i] != '\n') {
        line += buf[i];
        if (line.size() > kMaxLine + 1) return s;
        continue;
      }
      if (line.size() > kMaxLine) return s;
      // TrimSpace drops a carriage return before the line feed.
      applyLine(line, s);
      line.clear();
    }
  }
}

base::Error saveConfig(Lang lang, bool dark, std::string_view aspect, bool filterG711,
                       std::string_view outputDir) {
  return saveConfigTo(configPath(), lang, dark, aspect, filterG711, outputDir);
}

base::Error saveConfigTo(const std::string& path, Lang lang, bool dark, std::string_view aspect,
                         bool filterG711, std::string_view outputDir) {
  std::string text = "[kmconverter]\n";
  text += "lang=";
  text += lang == LangEN ? "en" : "ru";
  text += "\ndark=";
  text += dark ? "true" : "false";
  text += "\naspect=";
  text += aspect;
  text += "\nfilter_g711=";
  text += filterG711 ? "true" : "false";
  text += "\noutput_dir=";
  text += outputDir;
  text += '\n';

  // A symbolic link stays one: the file it leads to is replaced.
  base::Result<std::string> target = followLinks(path);
  if (!target.ok()) return target.error();
  return replaceFile(*target, text);
}

std::string defaultVideoDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  std::string videos = base::CleanPath(std::string(home) + "/Videos");
  if (exists(videos)) return videos;
  std::string russian = base::CleanPath(std::string(home) + "/Видео");
  if (exists(russian)) return russian;
  return videos;
}

std::string shortenPath(std::string_view path, std::string_view placeholder) {
  std::string_view p = base::TrimSpace(path);
  if (p.empty()) return std::string(placeholder);
  std::string_view rest = p;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() <= 2) return std::string(p);
  std::string out = "…/";
  out += parts[parts.size() - 2];
  out += '/';
  out += parts.back();
  return out;
}

}  // namespace kmconverter
