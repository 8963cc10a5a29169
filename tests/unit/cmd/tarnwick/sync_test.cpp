#include "cmd/tarnwick/sync.h"

#include <gtest/gtest.h>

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

TEST(Event, WaitFirstSeesTheClosedOne) {
  Event a, b;
  EXPECT_EQ(waitFirst({a.fd(), b.fd()}, 0), -1);
  b.close();
  b.close();
  EXPECT_EQ(waitFirst({a.fd(), b.fd()}, -1), 1);
  EXPECT_TRUE(b.waitFor(0));
  EXPECT_FALSE(a.waitFor(10));
}

}  // namespace
}  // namespace tarnwick
