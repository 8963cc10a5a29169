#include "cmd/tarnwick/sync.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>

#include "net/net.h"

namespace tarnwick {
namespace {

TEST(ShareQueue, DropsWhenFullAndKeepsOrder) {
  ShareQueue q(256);
  auto id = std::make_shared<const std::string>("j");
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(q.offer({id, std::to_string(i)}));
  EXPECT_FALSE(q.offer({id, "late"}));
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

// With no descriptor left, each maker says which call failed and why, instead of ending the
// process or making an object that never becomes readable.
TEST(Descriptors, RefusedOnesAreReportedToTheOwner) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* want;
  };
  const Case cases[] = {
      {"event", [] { Event e; }, "eventfd: Too many open files"},
      {"share queue", [] { ShareQueue q(1); }, "eventfd: Too many open files"},
      {"ticker", [] { Ticker t(std::chrono::seconds(60)); }, "timerfd: Too many open files"},
  };
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const Case& c : cases) {
    std::string got = "no error";
    int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    std::exception_ptr thrown;
    try {
      c.make();
    } catch (...) {
      thrown = std::current_exception();
    }
    // Looked at only with descriptors again: a sanitizer's checks of the object need one.
    ::setrlimit(RLIMIT_NOFILE, &saved);
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const DescriptorError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  Event e;  // and with descriptors again, they are made
  EXPECT_FALSE(e.waitFor(0));
}

}  // namespace
}  // namespace tarnwick
