#include "kmconverter/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"

namespace kmconverter {
namespace {

// A line may hold this many bytes before its line feed; the last line, when it
// has none, one more. A longer line ends the reading.
constexpr size_t kMaxLine = 65535;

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
  std::unique_ptr<FILE, base::FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return s;
  std::string line;
  char buf[8192];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    if (n == 0) {
      // End of file, or a read error: either way the reading ends here, with
      // an unterminated last line still counted.
      if (!std::ferror(f.get()) && !line.empty() && line.size() <= kMaxLine + 1) {
        applyLine(line, s);
      }
      return s;
    }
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

  return base::WriteFile(path, text);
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
