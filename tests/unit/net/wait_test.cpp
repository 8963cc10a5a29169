#include "net/wait.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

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
