#include "cmd/tarnwick/sync.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "cmd/tarnwick/state.h"

namespace tarnwick {
namespace {

TEST(ShareQueue, DropsWhenFullAndKeepsOrder) {
  ShareQueue q(256);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(q.offer({"j", std::to_string(i)}));
  EXPECT_FALSE(q.offer({"j", "late"}));
  EXPECT_EQ(q.size(), 256u);
  EXPECT_EQ(waitFirst({q.fd()}, 0), 0);
  for (int i = 0; i < 256; ++i) {
    auto s = q.tryTake();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->nonce, std::to_string(i));
  }
  EXPECT_FALSE(q.tryTake());
  EXPECT_EQ(waitFirst({q.fd()}, 0), -1);  // not readable once empty
}

TEST(Event, WaitFirstSeesTheClosedOne) {
  Event a, b;
  EXPECT_EQ(waitFirst({a.fd(), b.fd()}, 0), -1);
  b.close();
  b.close();
  EXPECT_EQ(waitFirst({a.fd(), b.fd()}, -1), 1);
  EXPECT_TRUE(b.waitFor(0));
  EXPECT_FALSE(a.waitFor(10));
}

// The stop request happens once per process, so everything about it is in one test.
TEST(RequestStop, ActsOnceAndWakesABlockedReader) {
  if (stopCh.isClosed()) GTEST_SKIP() << "already stopped in this process (--gtest_repeat)";
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  {
    std::lock_guard<std::mutex> lk(connMu);
    curConn = std::make_shared<Conn>(sv[0]);
  }
  ssize_t got = 1;
  std::thread reader([&] {
    char c;
    got = ::read(sv[0], &c, 1);  // blocks until the stop shuts the connection down
  });
  std::thread other([] { requestStop(); });
  requestStop();
  other.join();
  reader.join();
  EXPECT_EQ(got, 0);
  EXPECT_EQ(stopping.load(), 1);
  EXPECT_TRUE(stopCh.isClosed());
  requestStop();  // later calls do nothing
  EXPECT_EQ(stopping.load(), 1);
  {
    std::lock_guard<std::mutex> lk(connMu);
    curConn.reset();  // closes sv[0]
  }
  ::close(sv[1]);
}

}  // namespace
}  // namespace tarnwick
