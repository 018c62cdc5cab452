// File and folder choice through an external dialog program: kdialog in a
// KDE session, zenity elsewhere, either when only that one is on the search
// path. Both calls block until the program
// ends, so the application runs them on a dialog thread, never on the UI
// thread. Every failure (no program, a program that cannot start, a non-zero
// exit status, which both programs use for Cancel) gives the empty result;
// one that is not a Cancel is also logged on standard error.
//
// The program runs under a UTF-8 locale that the C library has (see
// dialogLocale), whatever the process's own: under a locale the C library
// lacks both programs refuse a non-ASCII title, and under an ASCII one they
// hand back "?" for every letter outside ASCII in a chosen path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kmconverter {

// Told the dialog program's process id once it runs, on the dialog's
// thread: the application's window then keeps the program's windows above
// it.
using DialogStarted = std::function<void(int pid)>;

// A child program that one thread runs (runChild) and another may end early:
// the dialog that the main window's closing takes with it. Shared by the
// two threads; every call is safe from any thread.
//
// The program runs in a process group of its own, which terminate signals
// whole. A process id is signalled only while it names the program: its end
// is recorded before it is reaped, and a dead child that is not yet reaped
// keeps its id.
class ChildProcess {
 public:
  // started (may be empty) is told the process id once the program runs, on
  // the running thread.
  explicit ChildProcess(DialogStarted started = {});

  // The program's process id once it runs; 0 before, -1 once it has ended.
  int pid() const;

  // Sends sig (SIGTERM by default) to the program's process group; nothing
  // once it has ended. Called before the program runs, the program is sent
  // the signal as soon as it does.
  void terminate(int sig = SIGTERM);

  // True once terminate was called.
  bool terminated() const;

  // Waits until the program has ended and been reaped, or until timeout
  // has passed; true when it has. True at once when it never ran.
  bool waitReaped(std::chrono::milliseconds timeout);

  // For runChild: the program runs as pid; it has ended (not yet reaped);
  // it was reaped, or never ran.
  void setStarted(int pid);
  void setEnded();
  void setReaped();

 private:
  DialogStarted started_;
  mutable std::mutex mu_;
  std::condition_variable reapedCv_;
  int pid_ = 0;
  bool ended_ = false;
  bool reaped_ = false;
  // The signal asked for before the program ran; 0 for none.
  int pendingSignal_ = 0;
  bool terminated_ = false;
};

// The chosen files in the program's order; empty on cancel or failure.
// proc (may be null) is given the program to end it early.
std::vector<std::string> openFileDialog(std::string_view title, ChildProcess* proc = nullptr);

// The chosen folder, starting in startDir (the working directory when
// empty); empty on cancel or failure.
std::string openFolderDialog(std::string_view title, std::string_view startDir,
                             ChildProcess* proc = nullptr);

// The non-empty lines of text, each trimmed of white space at both ends (so
// also of a carriage return), in order.
std::vector<std::string> splitLines(std::string_view text);

// True in a KDE session: XDG_CURRENT_DESKTOP lists "KDE", or
// KDE_FULL_SESSION is set (not empty).
bool kdeSession();

// The full path of an executable named name in $PATH, searching only absolute
// entries: an empty or relative entry would run a program from whatever
// folder the process happens to be in.
std::optional<std::string> findExecutable(std::string_view name);

// The locale a dialog program runs under: nullopt when the process's own
// locale settings (LC_ALL, LC_CTYPE, LANG, ...) name locales the C library
// has and the character type is UTF-8, so the environment serves as it is;
// else the user's language and territory with the UTF-8 character set when
// the C library has that, else "C.UTF-8".
std::optional<std::string> dialogLocale();

// The environment of a dialog program: the process's own, with LC_ALL and
// LANG set to dialogLocale when that is not nullopt.
std::vector<std::string> dialogEnvironment();

// How a child process ended, and what it wrote.
struct ChildResult {
  bool exited = false;             // false: ended by a signal
  int status = 0;                  // the exit status, or the signal's number
  std::vector<std::string> lines;  // standard output, line by line
  std::string lastErrorLine;       // the last non-blank line of standard error
  bool exitedZero() const { return exited && status == 0; }
};

// Runs program (a full path) with args as its arguments (argv[0] excluded),
// the environment env ("NAME=value" entries) and the process's working
// directory, standard input from /dev/null, no signal blocked, in a process
// group of its own; no shell. Blocks until the child ends and is reaped;
// proc (when set) is told of each step. nullopt when it cannot be started.
std::optional<ChildResult> runChild(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& env,
                                    ChildProcess* proc = nullptr);

}  // namespace kmconverter
