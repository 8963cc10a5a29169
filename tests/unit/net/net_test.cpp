#include "net/net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/fd.h"
#include "net/wait.h"

namespace {

// Allocations fail on demand, in the thread that asks for it: with failAfter at n, the n
// allocations after it succeed and the next one throws std::bad_alloc (once).
thread_local long failAfter = -1;

}  // namespace

void* operator new(std::size_t n) {
  if (failAfter >= 0 && failAfter-- == 0) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The new above takes its memory from malloc, which g++ cannot see where it inlines these.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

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
TEST(ParsePort, TakesDecimalPortsFrom1To65535Only) {
  const struct {
    const char* text;
    std::optional<uint16_t> port;
  } cases[] = {
      {"1", 1},    {"3341", 3341}, {"65535", 65535},   {"00080", 80},
      {"0", {}},   {"65536", {}},  {"4294967297", {}},  // would wrap a 32-bit count
      {"", {}},    {"+80", {}},    {"-1", {}},         {" 80", {}},
      {"80 ", {}}, {"8o", {}},     {"0x50", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(net::ParsePort(c.text), c.port) << c.text;
}

TEST(Listener, RefusesUntilListeningThenAcceptsUntilTheStop) {
  auto made = ListenTCP("127.0.0.1", 0, false);
  ASSERT_TRUE(made.ok()) << made.error().message();
  Listener& l = *made.value();
  ASSERT_GT(l.port(), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(l.port());
  auto early = DialTCP(addr, 5s, -1);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message(), "connect " + addr + ": Connection refused");
  for (bool now : {true, false}) {
    auto second = ListenTCP("127.0.0.1", l.port(), now);
    ASSERT_FALSE(second.ok()) << now;
    EXPECT_EQ(second.error().message(), "cannot listen on 127.0.0.1 port " +
                                            std::to_string(l.port()) + ": Address already in use");
  }

  ASSERT_FALSE(l.listen());
  auto client = DialTCP(addr, 5s, -1);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto server = l.accept(-1);
  ASSERT_TRUE(server.ok()) << server.error().message();
  // Each end names the other.
  EXPECT_EQ(PeerName(server.value()->fd()),
            "127.0.0.1:" + std::to_string(localPort(*client.value())));
  EXPECT_EQ(PeerName(client.value()->fd()), addr);
  EXPECT_EQ(PeerName(-1), "?");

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
      auto l = ListenTCP("127.0.0.1", 0, listenedAtOnce);
      ASSERT_TRUE(l.ok()) << l.error().message();
      port = l.value()->port();
      if (!listenedAtOnce) {
        ASSERT_FALSE(l.value()->listen());
      }
      auto client = DialTCP("127.0.0.1:" + std::to_string(port), 5s, -1);
      ASSERT_TRUE(client.ok()) << client.error().message();
      auto server = l.value()->accept(-1);
      ASSERT_TRUE(server.ok()) << server.error().message();
      server.value().reset();  // the listener's side closes first, and is left closing
    }
    for (bool now : {false, true}) {
      auto again = ListenTCP("127.0.0.1", port, now);
      EXPECT_TRUE(again.ok()) << now << ": " << again.error().message();
    }
  }
}

TEST(Listener, RefusedAddressesNameTheAddressAndTheReason) {
  auto taken = ListenTCP("::1", 0, true);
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
    auto got = ListenTCP(c.ip, c.port, true);
    ASSERT_FALSE(got.ok()) << c.ip;
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_TRUE(IsIPLiteral("::1") && IsIPLiteral("127.0.0.1"));
  EXPECT_FALSE(IsIPLiteral("[::1]") || IsIPLiteral("localhost") || IsIPLiteral(""));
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

// The descriptors this process has open.
int openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// Whichever allocation fails on the way, dialling, listening and accepting leave no descriptor
// open: a socket has its owner from the moment it is made to the moment it is handed over.
TEST(Descriptors, NoneLeftOpenWhenAnAllocationFails) {
  auto made = ListenTCP("127.0.0.1", 0, true);
  ASSERT_TRUE(made.ok()) << made.error().message();
  Listener& l = *made.value();
  const std::string addr = "127.0.0.1:" + std::to_string(l.port());
  Event stopped = Event::make().value();
  stopped.close();
  auto drain = [&] {  // takes the connections that the dials left waiting, without waiting
    while (l.accept(stopped.fd()).ok()) {}
  };
  std::unique_ptr<Conn> client;  // the connection waiting to be accepted
  struct Case {
    const char* name;
    std::function<void()> before;  // with every allocation served
    std::function<bool()> run;     // whether it went through
  };
  const Case cases[] = {
      {"dial", drain, [&] { return DialTCP(addr, 5s, -1).ok(); }},
      {"listen", [] {}, [] { return ListenTCP("127.0.0.1", 0, true).ok(); }},
      {"bind for a later listen", [] {}, [] { return ListenTCP("127.0.0.1", 0, false).ok(); }},
      {"accept",
       [&] {
         drain();
         auto c = DialTCP(addr, 5s, -1);
         ASSERT_TRUE(c.ok()) << c.error().message();
         client = std::move(c).value();
       },
       [&] { return l.accept(-1).ok(); }},
  };
  for (const Case& c : cases) {
    for (long k = 0;; ++k) {
      ASSERT_LT(k, 1000) << c.name << ": never went through";
      c.before();
      const int open = openDescriptors();
      bool threw = false, ok = false;
      failAfter = k;
      try {
        ok = c.run();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      failAfter = -1;
      EXPECT_EQ(openDescriptors(), open) << c.name << ": allocation " << k << " failed";
      if (!threw) {
        EXPECT_TRUE(ok) << c.name;
        EXPECT_GT(k, 0) << c.name << ": no allocation on the way";
        break;
      }
    }
  }
}

// A connect that is never answered ends at the dial's own time-out, which the error names.
TEST(Dial, TimeOutNamesTheTimeOutGiven) {
  // A listener that takes no connection: once its queue is full, the system drops the next
  // connection's SYN, and the connect waits.
  UniqueFd full(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(full.valid());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(full.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(full.get(), 0), 0);
  ASSERT_EQ(::getsockname(full.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  struct {
    std::chrono::milliseconds timeout;
    const char* text;
  } cases[] = {{1s, "1s"}, {1500ms, "1500ms"}};
  std::vector<std::unique_ptr<Conn>> queued;
  for (const auto& c : cases) {
    std::optional<errors::Error> err;
    for (int i = 0; i < 8 && !err; ++i) {  // the first ones fill the queue
      auto d = DialTCP(addr, c.timeout, -1);
      if (d.ok())
        queued.push_back(std::move(d).value());
      else
        err = d.error();
    }
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->message(), "connect " + addr + ": timed out after " + c.text);
  }
  EXPECT_EQ(TimeoutText(15s), "15s");
}

}  // namespace
}  // namespace tarnwick::net
