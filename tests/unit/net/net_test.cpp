#include "net/net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "net/wait.h"

namespace tarnwick::net {
namespace {

using namespace std::chrono_literals;

int localPort(const Conn& c) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port is bound at once but refuses connections until it listens, and is held meanwhile:
// another bind of it fails at once. A connection taken then names its peer, and a waiting
// accept ends at the stop.
TEST(Listener, RefusesUntilListeningThenAcceptsUntilTheStop) {
  auto made = listenTCP("127.0.0.1", 0, false);
  ASSERT_TRUE(made.ok()) << made.error().message();
  Listener& l = *made.value();
  ASSERT_GT(l.port(), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(l.port());
  auto early = dialTCP(addr, 5s, -1);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message(), "connect " + addr + ": Connection refused");
  for (bool now : {true, false}) {
    auto second = listenTCP("127.0.0.1", l.port(), now);
    ASSERT_FALSE(second.ok()) << now;
    EXPECT_EQ(second.error().message(), "cannot listen on 127.0.0.1 port " +
                                            std::to_string(l.port()) + ": Address already in use");
  }

  ASSERT_FALSE(l.listen());
  auto client = dialTCP(addr, 5s, -1);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto server = l.accept(-1);
  ASSERT_TRUE(server.ok()) << server.error().message();
  // Each end names the other.
  EXPECT_EQ(peerName(server.value()->fd()),
            "127.0.0.1:" + std::to_string(localPort(*client.value())));
  EXPECT_EQ(peerName(client.value()->fd()), addr);
  EXPECT_EQ(peerName(-1), "?");

  Event stop = Event::make().value();
  std::thread stopper([&] { stop.close(); });
  auto stopped = l.accept(stop.fd());
  stopper.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "accept: stopped");
}

// The closing connections that a listener leaves behind keep neither a new listener nor a
// held port for a later listen off that port.
TEST(Listener, ClosingConnectionsOfAnEarlierListenerDoNotHoldThePort) {
  for (bool listenedAtOnce : {true, false}) {
    SCOPED_TRACE(listenedAtOnce);
    int port = 0;
    {
      auto l = listenTCP("127.0.0.1", 0, listenedAtOnce);
      ASSERT_TRUE(l.ok()) << l.error().message();
      port = l.value()->port();
      if (!listenedAtOnce) {
        ASSERT_FALSE(l.value()->listen());
      }
      auto client = dialTCP("127.0.0.1:" + std::to_string(port), 5s, -1);
      ASSERT_TRUE(client.ok()) << client.error().message();
      auto server = l.value()->accept(-1);
      ASSERT_TRUE(server.ok()) << server.error().message();
      server.value().reset();  // the listener's side closes first, and is left closing
    }
    for (bool now : {false, true}) {
      auto again = listenTCP("127.0.0.1", port, now);
      EXPECT_TRUE(again.ok()) << now << ": " << again.error().message();
    }
  }
}

TEST(Listener, RefusedAddressesNameTheAddressAndTheReason) {
  auto taken = listenTCP("::1", 0, true);
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  const int port = taken.value()->port();
  struct {
    std::string ip;
    int port;
    std::string error;
  } cases[] = {
      {"localhost", 0, "cannot listen on localhost port 0: not an IP address"},
      {"[::1]", 0, "cannot listen on [::1] port 0: not an IP address"},
      {"::1", port,
       "cannot listen on ::1 port " + std::to_string(port) + ": Address already in use"},
      {"127.0.0.1", 65536, "cannot listen on 127.0.0.1 port 65536: no such port"},
  };
  for (const auto& c : cases) {
    auto got = listenTCP(c.ip, c.port, true);
    ASSERT_FALSE(got.ok()) << c.ip;
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_TRUE(isIPLiteral("::1") && isIPLiteral("127.0.0.1"));
  EXPECT_FALSE(isIPLiteral("[::1]") || isIPLiteral("localhost") || isIPLiteral(""));
}

// Bodies of a given length come whole across buffer refills, after a line read from the same
// buffer, and end with the reason when they cannot.
TEST(LineReader, ReadExactTakesTheBufferFirstAndStopsAtTheCapAndTheDeadline) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  Conn reading{UniqueFd(sv[0])}, writing{UniqueFd(sv[1])};
  LineReader reader(reading, 16, 1000);
  const std::string body(900, 'b');
  ASSERT_FALSE(writing.writeAll("head\r\n" + body + "tail", Clock::now() + 5s, nullptr));
  auto head = reader.readLine(Clock::now() + 5s);
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head.value(), "head\r");
  auto got = reader.readExact(body.size(), Clock::now() + 5s);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), body);
  auto none = reader.readExact(0, Clock::now() + 5s);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), "");

  struct {
    size_t n;
    const char* error;
  } cases[] = {
      {1001, "read: body longer than 1000 bytes"},
      {5, "read: no whole body within the read deadline"},  // "tail" and nothing more
  };
  for (const auto& c : cases) {
    auto refused = reader.readExact(c.n, Clock::now() + 100ms);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), c.error);
  }
  writing.shutdownBoth();
  auto closed = reader.readExact(1, Clock::now() + 5s);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "read: connection closed");
}

}  // namespace
}  // namespace tarnwick::net
