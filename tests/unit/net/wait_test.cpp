#include "net/wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace tarnwick::net {
namespace {

TEST(Event, WaitFirstSeesTheClosedOne) {
  Event a = Event::make().value(), b = Event::make().value();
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
  StopSignals signals = StopSignals::make().value();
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

// The one wait: each descriptor's own events, the count of the ready ones, the time-out, and a
// negative descriptor that takes no part.
TEST(Wait, ReadyMarksEachDescriptorByItsOwnEvents) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  Event closed = Event::make().value();
  closed.close();
  struct Case {
    const char* name;
    std::vector<Waited> w;
    int want;
    std::vector<bool> ready;
  };
  const Case cases[] = {
      {"nothing to read yet: the time-out", {{sv[0], POLLIN}}, 0, {false}},
      {"room to write", {{sv[0], POLLOUT}}, 1, {true}},
      {"both kinds at once",
       {{sv[0], POLLIN}, {sv[1], POLLOUT}, {closed.fd(), POLLIN}},
       2,
       {false, true, true}},
      {"a negative descriptor takes no part",
       {{-1, POLLIN}, {closed.fd(), POLLIN}},
       1,
       {false, true}},
  };
  for (const Case& c : cases) {
    std::vector<Waited> w = c.w;
    EXPECT_EQ(waitReady(w, 20), c.want) << c.name;
    for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i].ready(), c.ready[i]) << c.name << i;
  }
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  Waited in[1] = {{sv[0], POLLIN}};
  EXPECT_EQ(waitReady(in, -1), 1);
  ::close(sv[1]);
  Waited hup[1] = {{sv[0], POLLOUT}};
  EXPECT_EQ(waitReady(hup, -1), 1);  // a peer gone counts as ready: the next call meets it
  EXPECT_TRUE(hup[0].revents & (POLLHUP | POLLERR | POLLOUT));
  ::close(sv[0]);
}

}  // namespace
}  // namespace tarnwick::net
