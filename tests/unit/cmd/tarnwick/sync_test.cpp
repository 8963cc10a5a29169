#include "cmd/tarnwick/sync.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "cmd/tarnwick/miner.h"
#include "common/errors/result.h"
#include "net/net.h"
#include "net/wait.h"

namespace tarnwick {
namespace {

TEST(ShareQueue, DropsWhenFullAndKeepsOrder) {
  auto made = ShareQueue::make(256);
  ASSERT_TRUE(made.ok()) << made.error().message();
  ShareQueue& q = made.value();
  auto id = std::make_shared<const std::string>("j");
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(q.offer({id, std::to_string(i)}));
  EXPECT_FALSE(q.offer({id, "late"}));
  EXPECT_EQ(q.size(), 256u);
  EXPECT_EQ(net::WaitFirst({q.fd()}, 0), 0);
  for (int i = 0; i < 256; ++i) {
    auto s = q.tryTake();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->nonce, std::to_string(i));
  }
  EXPECT_FALSE(q.tryTake());
  EXPECT_EQ(net::WaitFirst({q.fd()}, 0), -1);  // not readable once empty
}

// The lowest descriptor the system would give next.
int lowestFree() {
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

template <class T>
errors::MaybeError errorOf(const errors::Result<T>& made) {
  if (made.ok()) return std::nullopt;
  return made.error();
}

// With too few descriptors left, each maker says which call failed and why, instead of ending
// the process or making an object that never becomes readable; what it had taken is closed.
TEST(Descriptors, RefusedOnesAreReportedToTheOwner) {
  struct Case {
    const char* name;
    int allowed;  // descriptors the system still gives
    std::function<errors::MaybeError()> make;
    const char* want;
  };
  const Case cases[] = {
      {"event", 0, [] { return errorOf(net::Event::make()); }, "eventfd: Too many open files"},
      {"share queue", 0, [] { return errorOf(ShareQueue::make(1)); },
       "eventfd: Too many open files"},
      {"ticker", 0, [] { return errorOf(net::Ticker::make(std::chrono::seconds(60))); },
       "timerfd: Too many open files"},
      {"miner", 0, [] { return errorOf(Miner::make()); }, "eventfd: Too many open files"},
      // The stop event is had, the share queue's descriptor is not.
      {"miner's queue", 1, [] { return errorOf(Miner::make()); }, "eventfd: Too many open files"},
  };
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const Case& c : cases) {
    const int before = lowestFree();
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(before + c.allowed);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const errors::MaybeError got = c.make();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->message(), c.want) << c.name;
    EXPECT_EQ(lowestFree(), before) << c.name << ": a descriptor was left open";
  }
  auto e = net::Event::make();  // and with descriptors again, they are made
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_FALSE(e.value().waitFor(0));
}

}  // namespace
}  // namespace tarnwick
