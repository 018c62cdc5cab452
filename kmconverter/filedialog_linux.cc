#include "kmconverter/filedialog_linux.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fd.h"
#include "base/log.h"
#include "base/strings.h"
#include "converter/converter.h"

extern "C" char** environ;

namespace kmconverter {
namespace {

// The patterns of the recordings, in both cases of every extension: the
// dialogs match patterns by case, while the program accepts CAM06.MP4 as
// readily as cam06.mp4. "*.avi *.AVI *.bkm ...".
std::string videoPatterns() {
  std::string patterns;
  for (std::string_view ext : converter::kRecordingExtensions) {
    std::string upper(ext);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!patterns.empty()) patterns += ' ';
    patterns += "*";
    patterns += ext;
    patterns += " *";
    patterns += upper;
  }
  return patterns;
}

// A posix_spawn object (the file actions, the attributes), initialised with
// its scope and destroyed with it.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&v_) == 0; }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  ~SpawnObject() {
    if (ok_) Destroy(&v_);
  }
  bool ok() const { return ok_; }
  T* get() { return &v_; }

 private:
  T v_;
  bool ok_ = false;
};

using SpawnActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                 posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

enum class Program { none, kdialog, zenity };

// In a KDE session kdialog, elsewhere zenity, either when only that one is
// found; chosen anew on every call. NOTE: kdialog outside KDE cannot choose
// a folder ("Open" only enters it), so it is not preferred there. A failing
// program is not followed by the other. Finding neither is logged, since the
// dialog then silently shows nothing.
Program choose(std::string* path) {
  const bool kde = kdeSession();
  const Program order[2] = {kde ? Program::kdialog : Program::zenity,
                            kde ? Program::zenity : Program::kdialog};
  for (Program p : order) {
    if (auto found = findExecutable(p == Program::kdialog ? "kdialog" : "zenity")) {
      *path = *found;
      return p;
    }
  }
  base::LogLine("file dialog: no dialog program: neither kdialog nor zenity is on PATH");
  return Program::none;
}

// True when the C library has the locale name (empty: the one the
// environment names, category by category) and its character type is UTF-8.
bool utf8LocaleExists(const char* name) {
  locale_t loc = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return false;
  const bool utf8 = std::strcmp(nl_langinfo_l(CODESET, loc), "UTF-8") == 0;
  freelocale(loc);
  return utf8;
}

// The first non-empty value among the variables, in order; empty if none.
std::string_view firstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// Both programs end with status 1 on Cancel (and on closing the dialog).
constexpr int kCancelStatus = 1;

// One line on standard error for a dialog program that did not end with a
// choice or a cancel. A dialog with an error says why on its standard error
// (zenity: "This option is not available. ..."), last of all.
void logDialogFailure(const std::string& program, const std::optional<ChildResult>& r) {
  if (!r) {
    base::Logf("file dialog: %s could not be started", program.c_str());
    return;
  }
  if (r->exited && (r->status == 0 || r->status == kCancelStatus)) return;
  std::string line = "file dialog: " + program;
  line += r->exited ? " ended with status " : " was ended by signal ";
  line += std::to_string(r->status);
  if (!r->lastErrorLine.empty()) {
    line += ": ";
    line += r->lastErrorLine;
  }
  base::LogLine(line);
}

// Runs the dialog program under dialogEnvironment and logs a failure.
std::optional<ChildResult> runDialog(const std::string& program,
                                     const std::vector<std::string>& args, ChildProcess* proc) {
  std::optional<ChildResult> r = runChild(program, args, dialogEnvironment(), proc);
  // A dialog ended on purpose (the window closed) did not fail.
  if (proc == nullptr || !proc->terminated()) logDialogFailure(program, r);
  return r;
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

bool kdeSession() {
  // A colon-separated list of desktop names, as freedesktop.org's desktop
  // entries name them (OnlyShowIn); KDE's sessions put "KDE" in it.
  std::string_view desktops = firstSet({"XDG_CURRENT_DESKTOP"});
  while (!desktops.empty()) {
    const size_t colon = desktops.find(':');
    if (desktops.substr(0, colon) == "KDE") return true;
    if (colon == std::string_view::npos) break;
    desktops.remove_prefix(colon + 1);
  }
  // Set by KDE's session start-up, also where the list above is not.
  return !firstSet({"KDE_FULL_SESSION"}).empty();
}

ChildProcess::ChildProcess(DialogStarted started) : started_(std::move(started)) {}

int ChildProcess::pid() const {
  std::lock_guard l(mu_);
  return ended_ ? -1 : pid_;
}

void ChildProcess::terminate(int sig) {
  std::lock_guard l(mu_);
  terminated_ = true;
  if (ended_ || reaped_) return;
  if (pid_ <= 0) {
    pendingSignal_ = sig;
    return;
  }
  // The program leads its own group: the group goes, helpers included.
  kill(-pid_, sig);
}

bool ChildProcess::terminated() const {
  std::lock_guard l(mu_);
  return terminated_;
}

bool ChildProcess::waitReaped(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  return reapedCv_.wait_for(l, timeout, [this] { return reaped_; });
}

void ChildProcess::setStarted(int pid) {
  {
    std::lock_guard l(mu_);
    pid_ = pid;
    if (pendingSignal_ != 0) kill(-pid_, pendingSignal_);
  }
  if (started_) started_(pid);
}

void ChildProcess::setEnded() {
  std::lock_guard l(mu_);
  ended_ = true;
}

void ChildProcess::setReaped() {
  {
    std::lock_guard l(mu_);
    ended_ = true;
    reaped_ = true;
  }
  reapedCv_.notify_all();
}

std::optional<std::string> dialogLocale() {
  if (utf8LocaleExists("")) return std::nullopt;
  // The locale that decides the character type, as the C library picks it.
  std::string_view name = firstSet({"LC_ALL", "LC_CTYPE", "LANG"});
  // "ru_RU.KOI8-R@x" -> "ru_RU.UTF-8@x": the user's language in UTF-8.
  const size_t at = name.find('@');
  const std::string_view modifier = at == std::string_view::npos ? "" : name.substr(at);
  std::string_view base = name.substr(0, std::min(name.find('.'), at));
  if (!base.empty() && base != "C" && base != "POSIX" && base.find('/') == std::string_view::npos) {
    std::string candidate = std::string(base) + ".UTF-8" + std::string(modifier);
    if (utf8LocaleExists(candidate.c_str())) return candidate;
  }
  return "C.UTF-8";
}

std::vector<std::string> dialogEnvironment() {
  const std::optional<std::string> locale = dialogLocale();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    if (locale && (std::strncmp(*e, "LC_ALL=", 7) == 0 || std::strncmp(*e, "LANG=", 5) == 0)) {
      continue;
    }
    env.emplace_back(*e);
  }
  if (locale) {
    env.push_back("LC_ALL=" + *locale);
    env.push_back("LANG=" + *locale);
  }
  return env;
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

namespace {

// The child's signal state and process group: no signal blocked (this
// process blocks the termination signals in every thread, and a blocked
// mask outlives exec), SIGTERM's default action (which ends it early), and a
// process group of its own (which ends with it, and which Ctrl+C in a
// terminal does not reach: the window's closing ends it).
bool setChildSignals(SpawnAttr& attr) {
  sigset_t none, term;
  sigemptyset(&none);
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  return attr.ok() && posix_spawnattr_setsigmask(attr.get(), &none) == 0 &&
         posix_spawnattr_setsigdefault(attr.get(), &term) == 0 &&
         posix_spawnattr_setpgroup(attr.get(), 0) == 0 &&
         posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                  POSIX_SPAWN_SETPGROUP) == 0;
}

std::optional<ChildResult> spawnAndWait(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env, ChildProcess* proc) {
  int outFds[2], errFds[2];
  if (pipe2(outFds, O_CLOEXEC) != 0) return std::nullopt;
  base::UniqueFd outRead(outFds[0]);
  base::UniqueFd outWrite(outFds[1]);
  if (pipe2(errFds, O_CLOEXEC) != 0) return std::nullopt;
  base::UniqueFd errRead(errFds[0]);
  base::UniqueFd errWrite(errFds[1]);

  SpawnActions actions;
  if (!actions.ok()) return std::nullopt;
  // The child gets only its three standard descriptors: no pipe or
  // connection of this process leaks into a dialog that may outlive it.
  if (posix_spawn_file_actions_adddup2(actions.get(), outWrite.get(), 1) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), errWrite.get(), 2) != 0 ||
      posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) != 0) {
    return std::nullopt;
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  SpawnAttr attr;
  if (!setChildSignals(attr)) return std::nullopt;
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), envp.data()) !=
      0) {
    return std::nullopt;
  }
  // Only the child holds the write ends now, so the reads end when it exits.
  outWrite.reset();
  errWrite.reset();
  if (proc != nullptr) proc->setStarted(pid);

  ChildResult result;
  std::string line;
  // Standard error may be long (toolkit warnings): only its last non-blank
  // line is kept, and of that at most kErrLineMax bytes.
  constexpr size_t kErrLineMax = 1000;
  std::string errLine;
  auto takeErr = [&](std::string_view chunk) {
    for (char c : chunk) {
      if (c == '\n') {
        if (!base::TrimSpace(errLine).empty()) result.lastErrorLine = base::TrimSpace(errLine);
        errLine.clear();
      } else if (errLine.size() < kErrLineMax) {
        errLine += c;
      }
    }
  };
  char buf[4096];
  pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        continue;
      }
      if (i == 1) {
        takeErr(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      for (ssize_t j = 0; j < n; j++) {
        if (buf[j] == '\n') {
          result.lines.push_back(std::move(line));
          line.clear();
        } else {
          line += buf[j];
        }
      }
    }
  }
  if (!line.empty()) result.lines.push_back(std::move(line));
  takeErr("\n");
  outRead.reset();
  errRead.reset();

  // The child's end is recorded while it is still unreaped, so that its id
  // (and its group's) cannot have gone to another process meanwhile.
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (proc != nullptr) proc->setEnded();
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w != pid) return std::nullopt;
  result.exited = WIFEXITED(status);
  result.status = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return result;
}

}  // namespace

std::optional<ChildResult> runChild(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& env, ChildProcess* proc) {
  std::optional<ChildResult> r = spawnAndWait(program, args, env, proc);
  // Reaped by now, or never started.
  if (proc != nullptr) proc->setReaped();
  return r;
}

std::vector<std::string> openFileDialog(std::string_view title, ChildProcess* proc) {
  std::string program;
  std::vector<std::string> args;
  switch (choose(&program)) {
    case Program::kdialog:
      args = {"--getopenfilename",
              ".",
              "Video (" + videoPatterns() + ")",
              "--multiple",
              "--separate-output",
              "--title",
              std::string(title)};
      break;
    case Program::zenity:
      args = {"--file-selection", "--multiple",       "--separator",   "\n",
              "--title",          std::string(title), "--file-filter", "Video | " + videoPatterns(),
              "--file-filter",    "All files | *"};
      break;
    case Program::none:
      if (proc != nullptr) proc->setReaped();
      return {};
  }
  std::optional<ChildResult> r = runDialog(program, args, proc);
  if (!r || !r->exitedZero()) return {};
  std::vector<std::string> paths;
  for (const std::string& line : r->lines) {
    std::string_view p = base::TrimSpace(line);
    if (!p.empty()) paths.emplace_back(p);
  }
  return paths;
}

std::string openFolderDialog(std::string_view title, std::string_view startDir,
                             ChildProcess* proc) {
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
      if (proc != nullptr) proc->setReaped();
      return {};
  }
  std::optional<ChildResult> r = runDialog(program, args, proc);
  if (!r || !r->exitedZero()) return {};
  std::string out;
  for (size_t i = 0; i < r->lines.size(); i++) {
    if (i > 0) out += '\n';
    out += r->lines[i];
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace kmconverter
