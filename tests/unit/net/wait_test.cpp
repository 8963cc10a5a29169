#include "net/wait.h"

#include <gtest/gtest.h>
#include <signal.h>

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

// A stop signal raised after the mask is queued on the descriptor instead of ending the
// process; take() gives the first of those queued and empties the queue.
TEST(StopSignals, QueuesTheSignalsForTheOneWhoWaits) {
  StopSignals signals;
  EXPECT_EQ(waitFirst({signals.fd()}, 0), -1);
  EXPECT_EQ(signals.take(), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(waitFirst({signals.fd()}, 1000), 0);
  const int first = signals.take();
  EXPECT_TRUE(first == SIGINT || first == SIGTERM) << first;  // the kernel's order, not ours
  EXPECT_EQ(waitFirst({signals.fd()}, 0), -1);
  EXPECT_EQ(signals.take(), 0);
}

}  // namespace
}  // namespace tarnwick
