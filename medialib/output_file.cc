#include "medialib/output_file.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <fcntl.h>
#include <random>
#include <sys/random.h>
#include <unistd.h>

namespace medialib {
namespace {

std::string RandomSuffix() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string s;
  for (unsigned char b : bytes) s += kAlphabet[b % (sizeof kAlphabet - 1)];
  return s;
}

// The longest file name the file system of folder dir ("" for the current
// one) takes.
size_t NameMax(const std::string& dir) {
  long n = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : NAME_MAX;
}

// name cut to at most max bytes, never inside a UTF-8 sequence.
std::string CutName(const std::string& name, size_t max) {
  if (name.size() <= max) return name;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) cut--;
  return name.substr(0, cut);
}

}  // namespace

base::Result<OutputFile> OutputFile::Create(const std::string& final_path) {
  size_t slash = final_path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : final_path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? final_path : final_path.substr(slash + 1);
  // "." + name + "." + 8 random characters + ".part": the name is shortened
  // when the whole would be longer than the file system allows (a name
  // near that limit is still a valid output name).
  constexpr size_t kAdded = 1 + 1 + 8 + 5;
  size_t limit = NameMax(dir);
  name = CutName(name, limit > kAdded ? limit - kAdded : 0);
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string temp = dir + "." + name + "." + RandomSuffix() + ".part";
    // 0666 before the umask: the finished MP4 gets the permissions any new
    // file of the user gets.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      return OutputFile(final_path, std::move(temp));
    }
    if (errno != EEXIST) return base::Wrap("cannot create output file", base::OsError(errno));
  }
  return base::Wrap("cannot create output file", base::OsError(EEXIST));
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : final_path_(std::move(other.final_path_)), temp_path_(std::move(other.temp_path_)) {
  other.temp_path_.clear();
}

OutputFile::~OutputFile() {
  if (!temp_path_.empty()) unlink(temp_path_.c_str());
}

base::Error OutputFile::Commit() {
  if (rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    return base::Wrap("cannot write output", base::OsError(errno));
  }
  temp_path_.clear();
  return base::Error();
}

}  // namespace medialib
