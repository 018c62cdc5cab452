#include "kmconverter/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace kmconverter {
namespace {

// What a process started with `ignored` ignored (none at 0) writes to its
// standard error once it takes the close signals and is sent first `sig`
// and then SIGTERM: its log lines and "closed" when it closes.
std::string closeAfter(int ignored, int sig) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    for (int s : kCloseSignals) std::signal(s, s == ignored ? SIG_IGN : SIG_DFL);
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    blockCloseSignals();
    startCloseSignalThread([] { (void)!write(STDERR_FILENO, "closed\n", 7); });
    (void)!write(STDERR_FILENO, "ready\n", 6);
    for (;;) pause();
  }
  close(out[1]);
  std::string text;
  bool sent = false;
  while (text.find("closed\n") == std::string::npos) {
    // Generous: the child is never expected to be this slow.
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 60'000) <= 0) break;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (!sent && text.find("ready\n") != std::string::npos) {
      // The first is taken first: the kernel hands the lowest pending
      // signal over first, and it is sent first.
      kill(pid, sig);
      kill(pid, SIGTERM);
      sent = true;
    }
  }
  close(out[0]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return text;
}

// A signal ignored at start (nohup's SIGHUP, the background shell's SIGINT)
// leaves the window open: only the SIGTERM after it closes it. Not ignored,
// it closes the window itself.
TEST(Signals, ASignalIgnoredAtStartStaysIgnored) {
  struct Case {
    const char* label;
    int ignored;
    int sig;
    int closedBy;
  } cases[] = {
      {"SIGHUP under nohup", SIGHUP, SIGHUP, SIGTERM},
      {"SIGINT in a background shell", SIGINT, SIGINT, SIGTERM},
      {"SIGHUP", 0, SIGHUP, SIGHUP},
      {"SIGINT", 0, SIGINT, SIGINT},
      {"SIGHUP with SIGINT ignored", SIGINT, SIGHUP, SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = closeAfter(c.ignored, c.sig);
    ASSERT_NE(text.find("closed\n"), std::string::npos) << text;
    const std::string closing = "signal " + std::to_string(c.closedBy) + " (";
    const size_t at = text.find("signal ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.compare(at, closing.size(), closing), 0) << text;
    EXPECT_LT(at, text.find("closed\n")) << text;
  }
}

}  // namespace
}  // namespace kmconverter
