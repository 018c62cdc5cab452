#include "kmconverter/filedialog_linux.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd.h"
#include "base/log.h"
#include "base/strings.h"

extern char** environ;

namespace kmconverter {
namespace {

// Both cases of every extension: the dialogs match patterns by case, while
// the program accepts CAM06.MP4 as readily as cam06.mp4.
constexpr std::string_view videoFilterKDialog =
    "Video (*.avi *.AVI *.bkm *.BKM *.h264 *.H264 *.h265 *.H265 *.mp4 *.MP4)";
constexpr std::string_view videoFilterZenity =
    "Video | *.avi *.AVI *.bkm *.BKM *.h264 *.H264 *.h265 *.H265 *.mp4 *.MP4";

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

enum class Program { none, kdialog, zenity };

// kdialog when it is found, else zenity when that is found; chosen anew on
// every call. A failing kdialog is not followed by zenity. Finding neither is
// logged, since the dialog then silently shows nothing.
Program choose(std::string* path) {
  if (auto p = findExecutable("kdialog")) {
    *path = *p;
    return Program::kdialog;
  }
  if (auto p = findExecutable("zenity")) {
    *path = *p;
    return Program::zenity;
  }
  base::LogLine("file dialog: no dialog program: neither kdialog nor zenity is on PATH");
  return Program::none;
}

// The start folder as an argument: "." when empty, and never a text that
// begins with "-", which the program would take for an option.
std::string folderArg(std::string_view dir) {
  if (dir.empty()) return ".";
  if (dir[0] == '-') return "./" + std::string(dir);
  return std::string(dir);
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = base::TrimSpace(text.substr(0, lf));
    if (!line.empty()) out.emplace_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

std::optional<std::string> findExecutable(std::string_view name) {
  const char* env = std::getenv("PATH");
  if (env == nullptr) return std::nullopt;
  std::string_view rest = env;
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      struct stat st;
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<ChildResult> runChild(const std::string& program,
                                    const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  base::UniqueFd readEnd(fds[0]);
  base::UniqueFd writeEnd(fds[1]);

  SpawnActions actions;
  if (!actions.ok()) return std::nullopt;
  // The child gets only its three standard descriptors: no pipe or
  // connection of this process leaks into a dialog that may outlive it.
  if (posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1) != 0 ||
      posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) != 0) {
    return std::nullopt;
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ) != 0) {
    return std::nullopt;
  }
  // Only the child holds the write end now, so the reads end when it exits.
  writeEnd.reset();

  ChildResult result;
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] == '\n') {
        result.lines.push_back(std::move(line));
        line.clear();
      } else {
        line += buf[i];
      }
    }
  }
  if (!line.empty()) result.lines.push_back(std::move(line));
  readEnd.reset();

  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  result.exitedZero = w == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

std::vector<std::string> openFileDialog(std::string_view title) {
  std::string program;
  std::vector<std::string> args;
  switch (choose(&program)) {
    case Program::kdialog:
      args = {"--getopenfilename",
              ".",
              std::string(videoFilterKDialog),
              "--multiple",
              "--separate-output",
              "--title",
              std::string(title)};
      break;
    case Program::zenity:
      args = {
          "--file-selection", "--multiple",       "--separator",   "\n",
          "--title",          std::string(title), "--file-filter", std::string(videoFilterZenity),
          "--file-filter",    "All files | *"};
      break;
    case Program::none:
      return {};
  }
  std::optional<ChildResult> r = runChild(program, args);
  if (!r || !r->exitedZero) return {};
  std::vector<std::string> paths;
  for (const std::string& line : r->lines) {
    std::string_view p = base::TrimSpace(line);
    if (!p.empty()) paths.emplace_back(p);
  }
  return paths;
}

std::string openFolderDialog(std::string_view title, std::string_view startDir) {
  std::string program;
  std::vector<std::string> args;
  std::string start = folderArg(startDir);
  switch (choose(&program)) {
    case Program::kdialog:
      args = {"--getexistingdirectory", start, "--title", std::string(title)};
      break;
    case Program::zenity:
      args = {"--file-selection", "--directory", "--filename",
              start + "/",        "--title",     std::string(title)};
      break;
    case Program::none:
      return {};
  }
  std::optional<ChildResult> r = runChild(program, args);
  if (!r || !r->exitedZero) return {};
  std::string out;
  for (size_t i = 0; i < r->lines.size(); i++) {
    if (i > 0) out += '\n';
    out += r->lines[i];
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace kmconverter
