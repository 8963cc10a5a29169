#include "net/wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace tarnwick::net {
namespace {

TEST(Event, WaitFirstSeesTheClosedOne) {
  Event a = Event::make().value(), b = Event::make().value();
  EXPECT_EQ(WaitFirst({a.fd(), b.fd()}, 0), -1);
  b.close();
  b.close();
  EXPECT_EQ(WaitFirst({a.fd(), b.fd()}, -1), 1);
  EXPECT_TRUE(b.waitFor(0));
  EXPECT_FALSE(a.waitFor(10));
}

// A stop signal raised after the mask is queued on the descriptor instead of ending the
// process; take() gives the first of those queued and empties the queue.
TEST(StopSignals, QueuesTheSignalsForTheOneWhoWaits) {
  StopSignals signals = StopSignals::make().value();
  EXPECT_EQ(WaitFirst({signals.fd()}, 0), -1);
  EXPECT_EQ(signals.take(), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(WaitFirst({signals.fd()}, 1000), 0);
  const int first = signals.take();
  EXPECT_TRUE(first == SIGINT || first == SIGTERM) << first;  // the kernel's order, not ours
  EXPECT_EQ(WaitFirst({signals.fd()}, 0), -1);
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
    EXPECT_EQ(WaitReady(w, 20), c.want) << c.name;
    for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i].ready(), c.ready[i]) << c.name << i;
  }
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  Waited in[1] = {{sv[0], POLLIN}};
  EXPECT_EQ(WaitReady(in, -1), 1);
  ::close(sv[1]);
  Waited hup[1] = {{sv[0], POLLOUT}};
  EXPECT_EQ(WaitReady(hup, -1), 1);  // a peer gone counts as ready: the next call meets it
  EXPECT_TRUE(hup[0].revents & (POLLHUP | POLLERR | POLLOUT));
  ::close(sv[0]);
}

// The wait of one socket that a stop may end: each outcome, the stop before the socket, a
// deadline that has passed before the socket, and a failed poll(2).
TEST(Wait, SocketGivesOneOutcome) {
  using namespace std::chrono_literals;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  UniqueFd quiet(sv[0]), peer(sv[1]);  // nothing to read
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  UniqueFd loud(sv[0]), loudPeer(sv[1]);  // a byte to read
  ASSERT_EQ(::write(loudPeer.get(), "x", 1), 1);
  Event open = Event::make().value(), stopped = Event::make().value();
  stopped.close();
  const Clock::time_point never = Clock::time_point::max();
  struct Case {
    const char* name;
    int fd;
    short events;
    Clock::duration in;  // the deadline from now; `never` where zero
    int stopFd;
    SocketWait want;
  };
  const Case cases[] = {
      {"readable", loud.get(), POLLIN, 10s, open.fd(), SocketWait::Ready},
      {"writable, no stop descriptor", quiet.get(), POLLOUT, 10s, -1, SocketWait::Ready},
      {"stopped, no deadline", quiet.get(), POLLIN, {}, stopped.fd(), SocketWait::Stopped},
      {"the stop wins over a ready socket", loud.get(), POLLIN, 10s, stopped.fd(),
       SocketWait::Stopped},
      {"nothing before the deadline", quiet.get(), POLLIN, 20ms, open.fd(), SocketWait::TimedOut},
      {"a deadline passed wins over a ready socket", loud.get(), POLLIN, -1ms, open.fd(),
       SocketWait::TimedOut},
  };
  for (const Case& c : cases) {
    const Clock::time_point deadline = c.in == Clock::duration{} ? never : Clock::now() + c.in;
    EXPECT_EQ(WaitSocket(c.fd, c.events, deadline, c.stopFd), c.want) << c.name;
  }
  // poll(2) refuses more descriptors than the process may have open.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit one = saved;
  one.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &one), 0);
  const SocketWait failed = WaitSocket(loud.get(), POLLIN, never, open.fd());
  const int err = errno;
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(failed, SocketWait::Failed);
  EXPECT_EQ(err, EINVAL);
}

}  // namespace
}  // namespace tarnwick::net
