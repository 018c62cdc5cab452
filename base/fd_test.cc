/*
 * Tests UniqueFd on both ends of a pipe, using fcntl(F_GETFD) to check whether a descriptor number
 * is still open in the process.
 */
#include "base/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace base {
namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, OwnsOneDescriptorAtATime) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
    // Moving back into the emptied owner passes the descriptor on without closing it.
    a = std::move(b);
    EXPECT_EQ(a.get(), fds[0]);
    EXPECT_TRUE(isOpen(fds[0]));
    a.reset(fds[1]);
    EXPECT_FALSE(isOpen(fds[0]));
    EXPECT_TRUE(isOpen(fds[1]));
  }
  EXPECT_FALSE(isOpen(fds[1]));
}

TEST(UniqueFd, ReleaseKeepsItOpenAndCloseReportsErrno) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd r(fds[0]);
  int raw = r.release();
  EXPECT_FALSE(r.valid());
  EXPECT_TRUE(isOpen(raw));
  ::close(raw);

  UniqueFd w(fds[1]);
  EXPECT_EQ(w.Close(), 0);
  EXPECT_FALSE(w.valid());
  EXPECT_FALSE(isOpen(fds[1]));
  EXPECT_EQ(w.Close(), 0);  // nothing held

  // w.Close already closed fds[1], so this close fails with EBADF, and the owner still ends up
  // empty.
  UniqueFd stale(fds[1]);  // already closed above
  EXPECT_EQ(stale.Close(), EBADF);
  EXPECT_FALSE(stale.valid());
}

}  // namespace
}  // namespace base
