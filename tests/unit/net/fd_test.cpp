#include "net/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarnwick::net {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// One owner at a time: a move hands the descriptor over, release gives it up unclosed, reset
// and the destructor close it, once, without changing errno.
TEST(UniqueFd, ClosesWhatItOwnsOnce) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int r = p[0], w = p[1];
  {
    UniqueFd a(r);
    UniqueFd b = std::move(a);
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(a.get(), -1);
    ASSERT_TRUE(b);
    EXPECT_EQ(b.get(), r);
    a = std::move(b);  // and back
    EXPECT_EQ(a.get(), r);
    EXPECT_TRUE(isOpen(r));
  }
  EXPECT_FALSE(isOpen(r));

  UniqueFd c(w);
  EXPECT_EQ(c.release(), w);
  EXPECT_FALSE(c.valid());
  EXPECT_TRUE(isOpen(w));  // released, not closed
  c.reset(w);
  errno = EAGAIN;
  c.reset();
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(isOpen(w));
  EXPECT_FALSE(UniqueFd(-5).valid());
}

}  // namespace
}  // namespace tarnwick::net
