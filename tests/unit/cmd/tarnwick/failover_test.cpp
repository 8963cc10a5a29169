#include "cmd/tarnwick/pool/failover.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cmd/tarnwick/miner.h"
#include "cmd/tarnwick/pool/session.h"

namespace tarnwick {
namespace {

using std::chrono::milliseconds;

// The order and the waits as a table of event strings: F a failed session (each takes the next
// expected endpoint and wait in seconds), L a login, a digit the return to that endpoint.
TEST(FailOver, OrderAndWaits) {
  struct Case {
    const char* name;
    size_t endpoints;
    int firstWaitMs;
    bool doubling;
    const char* events;
    std::vector<std::pair<size_t, int>> expect;
  };
  const Case cases[] = {
      {"one endpoint: 1 2 4 8 16 32 32 s, never reset by a login",
       1,
       1000,
       true,
       "FFFLFFFFF",
       {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {0, 32}, {0, 32}, {0, 32}}},
      {"HTTP: the poll interval after every round",
       1,
       2000,
       false,
       "FFF",
       {{0, 2}, {0, 2}, {0, 2}}},
      {"two: the backup at once, then a wait and the first again",
       2,
       1000,
       true,
       "FFFF",
       {{1, 0}, {0, 1}, {1, 0}, {0, 2}}},
      {"a login ends the row: a lost backup moves on at once",
       3,
       1000,
       true,
       "FLFFF",
       {{1, 0}, {2, 0}, {0, 0}, {0, 1}}},
      {"a lost primary moves to the backup at once", 2, 1000, true, "LFLF", {{1, 0}, {0, 0}}},
      {"after the return, the row starts afresh at the one returned to",
       3,
       1000,
       true,
       "FF1FFF",
       {{1, 0}, {2, 0}, {2, 0}, {0, 0}, {0, 1}}},
  };
  for (const Case& c : cases) {
    FailOver order(c.endpoints, milliseconds(c.firstWaitMs), c.doubling);
    EXPECT_EQ(order.current(), 0u) << c.name;
    size_t next = 0;
    for (const char* e = c.events; *e != '\0'; ++e) {
      if (*e == 'L') {
        order.loggedIn();
      } else if (*e >= '0' && *e <= '9') {
        order.switchedBack(static_cast<size_t>(*e - '0'));
      } else {
        ASSERT_LT(next, c.expect.size()) << c.name;
        FailOver::Next got = order.failed();
        EXPECT_EQ(got.endpoint, c.expect[next].first) << c.name << " #" << next;
        EXPECT_EQ(got.wait, milliseconds(c.expect[next].second * 1000)) << c.name << " #" << next;
        EXPECT_EQ(order.current(), got.endpoint) << c.name;
        ++next;
      }
    }
    EXPECT_EQ(next, c.expect.size()) << c.name;
  }
}

// Which failed probes are worth a line: an endpoint's first and each change of its reason, not
// a repeat; a login or a return to an endpoint ahead starts afresh.
TEST(FailOver, ProbeFailuresAreNewsWhenTheyBeginOrChange) {
  struct Step {
    char what;  // P a failed probe, L a login, S the return to `endpoint`
    size_t endpoint;
    const char* reason;
    bool news;
  };
  const Step steps[] = {
      {'P', 0, "tls handshake: wrong version number", true},
      {'P', 1, "tls handshake: wrong version number", true},  // each endpoint its own
      {'P', 0, "tls handshake: wrong version number", false},
      {'P', 0, "connect: Connection refused", true},
      {'P', 0, "tls handshake: wrong version number", true},
      {'P', 1, "tls handshake: wrong version number", false},
      {'P', 0, "", true},  // an empty reason is a reason too
      {'P', 0, "", false},
      {'L', 0, nullptr, false},
      {'P', 0, "", true},
      {'P', 1, "tls handshake: wrong version number", true},
      {'S', 1, nullptr, false},
      {'P', 0, "", true},
      {'P', 9, "no such endpoint", false},
  };
  FailOver order(3, milliseconds(1000), true);
  int i = 0;
  for (const Step& s : steps) {
    if (s.what == 'L') {
      order.loggedIn();
    } else if (s.what == 'S') {
      order.switchedBack(s.endpoint);
    } else {
      EXPECT_EQ(order.probeFailed(s.endpoint, s.reason), s.news) << "step " << i;
    }
    ++i;
  }
}

std::vector<Endpoint> endpoints(std::vector<std::string> texts) {
  std::vector<Endpoint> out;
  for (std::string& t : texts) out.push_back(Endpoint{t, t, "", "", false});
  return out;
}

TEST(FailOver, LossLine) {
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    bool http;
    size_t from;
    FailOver::Next next;
    const char* want;  // nullptr: no line
  };
  const Case cases[] = {
      {"one pool",
       {"p:1"},
       false,
       0,
       {0, milliseconds(4000)},
       "pool connection lost: read: x\\ny; reconnecting in 4s"},
      {"one base: the session said it", {"http://b"}, true, 0, {0, milliseconds(2000)}, nullptr},
      {"to the backup at once",
       {"p:1", "q:2"},
       false,
       0,
       {1, milliseconds(0)},
       "pool connection lost: read: x\\ny; switching from p:1 to q:2"},
      {"after a round",
       {"p:1", "q:2"},
       false,
       1,
       {0, milliseconds(32000)},
       "pool connection lost: read: x\\ny; switching from q:2 to p:1 in 32s"},
      {"a base list",
       {"http://a", "http://b\x01"},
       true,
       0,
       {1, milliseconds(0)},
       "getwork: read: x\\ny; switching from http://a to http://b\\x01"},
  };
  for (const Case& c : cases) {
    PoolPlan plan;
    plan.endpoints = endpoints(c.endpoints);
    if (c.http) {
      plan.lossPrefix = "getwork";
      plan.sessionSaysLoss = true;
    }
    std::optional<std::string> got =
        lossLine(plan, tarnwick::errors::Error("read: x\ny"), c.from, c.next);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.name;
    } else {
      EXPECT_EQ(got.value_or("(none)"), c.want) << c.name;
    }
  }
}

std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> got;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();  // a last line without its line feed
    got.push_back(out.substr(at + 20, nl - at - 20));
    at = nl + 1;
  }
  return got;
}

// A submitting thread drops the shares of another pool's job and says so once per run of them:
// when its own pool's share comes, when the pool of the run changes, or when the queue is empty.
TEST(ForeignShares, DroppedAndCountedInOneLinePerRun) {
  std::unique_ptr<Miner> made = Miner::make().value();
  Miner& m = *made;
  const std::vector<Endpoint> eps = endpoints({"a:1", "b:2", "c:3"});
  auto id = std::make_shared<const std::string>("J");
  const size_t pools[] = {0, 0, 0, 2, 1, 0};
  for (size_t p : pools) ASSERT_TRUE(m.submitCh.offer(Share{id, "1", p}));
  std::string kept;
  testing::internal::CaptureStdout();
  {
    ForeignShares foreign(m, eps);
    while (auto s = m.submitCh.tryTake()) kept += foreign.keep(*s, 1) ? "k" : "d";
  }
  const std::vector<std::string> want = {"dropped 3 shares queued for a:1",
                                         "dropped 1 share queued for c:3",
                                         "dropped 1 share queued for a:1"};
  EXPECT_EQ(messages(testing::internal::GetCapturedStdout()), want);
  EXPECT_EQ(kept, "ddddkd");
}

}  // namespace
}  // namespace tarnwick
