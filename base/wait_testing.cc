// The waits of base/testing.h, in a source of their own: a program that
// links the test support without GoogleTest (a benchmark) does not pull
// them in.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/testing.h"

namespace base::testing {

double LoadFactor() {
  double load = 0;
  if (getloadavg(&load, 1) != 1) return 1;
  cpu_set_t set;
  int cores = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::clamp(load / cores, 1.0, 10.0);
}

Deadline::Deadline(std::chrono::milliseconds quiet)
    : start_(std::chrono::steady_clock::now()), quiet_(quiet) {}

bool Deadline::Expired() const {
  const auto waited = std::chrono::steady_clock::now() - start_;
  if (waited <= quiet_) return false;
  return waited > std::chrono::duration<double, std::milli>(quiet_.count() * LoadFactor());
}

std::string Deadline::Waited() const {
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start_;
  char text[128];
  std::snprintf(text, sizeof text, "%.1f s (budget %.1f s quiet, load factor %.1f)", waited.count(),
                std::chrono::duration<double>(quiet_).count(), LoadFactor());
  return text;
}

::testing::AssertionResult WaitUntil(const std::function<bool()>& done, std::string_view what,
                                     std::chrono::milliseconds quiet,
                                     std::chrono::milliseconds poll) {
  const Deadline deadline(quiet);
  for (;;) {
    if (done()) return ::testing::AssertionSuccess();
    if (deadline.Expired()) {
      return ::testing::AssertionFailure() << "waited " << deadline.Waited() << " for " << what;
    }
    std::this_thread::sleep_for(poll);
  }
}

::testing::AssertionResult WaitForChild(int pid, std::string_view what, int* status,
                                        std::chrono::milliseconds quiet) {
  int failed = 0;  // waitpid's errno, when it failed
  ::testing::AssertionResult ended = WaitUntil(
      [&] {
        const pid_t got = waitpid(pid, status, WNOHANG);
        if (got < 0 && errno != EINTR) failed = errno;
        return got == pid || failed != 0;
      },
      what, quiet, std::chrono::milliseconds(10));
  // A pid that is not a child of ours (ECHILD) may be another
  // process's; it is neither killed nor taken for one that ended.
  if (failed != 0) {
    return ::testing::AssertionFailure()
           << "waitpid for " << what << " (pid " << pid << "): " << std::strerror(failed);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
  }
  return ended;
}

}  // namespace base::testing
