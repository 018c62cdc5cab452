#include "kmconverter/signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace kmconverter {
namespace {

// The close signals that the process was started with ignored (nohup
// ignores SIGHUP, a shell SIGINT for a program it starts in the
// background): they stay ignored. Noted before any thread exists.
sigset_t ignoredAtStart;

sigset_t closeSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCloseSignals) sigaddset(&set, sig);
  return set;
}

// Ends the process as sig does by default (so its parent sees it killed by
// that signal), from the signal thread, where sig is blocked.
[[noreturn]] void endBySignal(int sig) {
  std::signal(sig, SIG_DFL);
  // Pending on this thread until it is unblocked here, then delivered.
  raise(sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  // Not reached unless the signal was ignored after all.
  _exit(128 + sig);
}

}  // namespace

void blockCloseSignals() {
  sigemptyset(&ignoredAtStart);
  for (int sig : kCloseSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
        old.sa_handler == SIG_IGN) {
      sigaddset(&ignoredAtStart, sig);
    }
  }
  const sigset_t set = closeSet();
  if (int e = pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) {
    base::Fatalf("blocking the close signals: %s", std::strerror(e));
  }
}

bool startCloseSignalThread(std::function<void()> onClose) {
  auto body = [onClose = std::move(onClose)] {
    // For ps and /proc: a thread in sigwait shows the signals it waits for
    // as unblocked there, as if it took them the default way.
    pthread_setname_np(pthread_self(), kSignalThreadName);
    const sigset_t set = closeSet();
    bool closing = false;
    for (;;) {
      int sig = 0;
      // sigwait fails only for a set it cannot take (EINVAL), and then at
      // every call: rather than spin with the close signals pending and
      // blocked everywhere, the process ends.
      if (int e = sigwait(&set, &sig); e != 0) {
        base::Fatalf("waiting for the close signals: %s", std::strerror(e));
      }
      // Blocked, an ignored signal is still taken here, not discarded.
      if (sigismember(&ignoredAtStart, sig) == 1) continue;
      if (closing) endBySignal(sig);
      closing = true;
      base::Logf("signal %d (%s): closing the window", sig, strsignal(sig));
      if (onClose) onClose();
    }
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    const sigset_t set = closeSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return false;
  }
  return true;
}

}  // namespace kmconverter
