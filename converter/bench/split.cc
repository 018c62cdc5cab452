// Converts one recording with whatever media library $KMFFMPEG_PATH names,
// and prints the time it took; with a library that returns at once, that is
// the time of detection and the split alone.
//   converter_split INPUT OUTPUT
// SIGTERM, SIGINT and SIGHUP cancel the conversion, as the program's close
// does: its temporary folder and partial file are removed, and then the
// process ends by that signal. A second one ends it at once. A signal the
// process was started with ignored stays ignored.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "converter/converter.h"

namespace {

constexpr int kCloseSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<bool> cancel{false};
std::atomic<int> caught{0};

// Blocks the close signals in this thread and every later one, and takes
// them on a thread of its own with sigwait.
void takeCloseSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCloseSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
        old.sa_handler == SIG_IGN) {
      continue;
    }
    sigaddset(&set, sig);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (caught.exchange(sig) != 0) _exit(128 + sig);
      cancel = true;
    }
  }).detach();
}

// Ends the process as sig does by default.
[[noreturn]] void endBy(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
    return 2;
  }
  takeCloseSignals();
  converter::Options options;
  options.Cancel = &cancel;
  auto start = std::chrono::steady_clock::now();
  base::Error err = converter::Convert(argv[1], argv[2], options);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (int sig = caught.load(); sig != 0) endBy(sig);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}
