#include "cmd/tarnwick/pool/failover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/tarnwick/miner.h"
#include "cmd/tarnwick/pool/session.h"
#include "net/proxy.h"
#include "net/wait.h"

namespace tarnwick {
namespace {

using std::chrono::milliseconds;
using namespace std::string_literals;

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
    SessionRules rules;
    if (c.http) {
      rules.lossPrefix = "getwork";
      rules.sessionSaysLoss = true;
    }
    std::optional<std::string> got = lossLine(
        endpoints(c.endpoints), rules, tarnwick::errors::Error("read: x\ny"), c.from, c.next);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.name;
    } else {
      EXPECT_EQ(got.value_or("(none)"), c.want) << c.name;
    }
  }
}

// A proxy's reason is raw in the error and escaped once where the loss line is written: a
// control byte, a backslash and the target as the user wrote it, the password never.
TEST(FailOver, LossLineEscapesAProxysReasonOnce) {
  const struct {
    const char* url;
    std::string reply;
    const char* target;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:3128", "\x05\x00"s, "pool:1",
       "pool connection lost: proxy 127.0.0.1:3128: not an HTTP proxy (its reply begins "
       "\"\\x05\"); reconnecting in 4s"},
      {"http://127.0.0.1:3128", "\\\r\n"s, "pool:1",
       "pool connection lost: proxy 127.0.0.1:3128: not an HTTP proxy (its reply begins "
       "\"\\\\\"); reconnecting in 4s"},
      {"http://u:s3cret@127.0.0.1:3128", "HTTP/1.1 403 s3cret\\\t\r\n\r\n"s, "po\\ol:1",
       "pool connection lost: proxy 127.0.0.1:3128 refused the connection to po\\\\ol:1: 403 "
       "***\\\\\\t; reconnecting in 4s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (" " + c.reply));
    const net::Proxy proxy = net::ParseProxy(c.url).value();
    auto h = net::StartProxyHandshake(proxy, {"pool", 1}).value();
    while (h->step() == net::ProxyHandshake::Step::Send) h->sent(h->output().size());
    h->received(c.reply);
    if (h->step() == net::ProxyHandshake::Step::Receive) h->closed();
    ASSERT_EQ(h->step(), net::ProxyHandshake::Step::Failed);
    const errors::Error err(net::ProxyErrorLine(proxy, c.target, h->error()));
    std::optional<std::string> got =
        lossLine(endpoints({"pool:1"}), SessionRules{}, err, 0, {0, milliseconds(4000)});
    EXPECT_EQ(got.value_or("(none)"), c.want);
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

// The runner with stand-in sessions. Each call of a session goes into a journal that the test
// waits on ("a open mine", "b run", "b end", ...: the endpoint's letter and the call); what
// open gives is the test's script, and run waits for end() or the stop unless the script ends
// it. Nothing waits on the clock: the probe interval is a millisecond, and the test waits for
// the calls it needs, each within a generous bound.
constexpr auto kBound = std::chrono::seconds(30);

class Journal {
 public:
  void add(std::string call) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  // Waits until `call` has been made `times` times; tells whether it has within the bound.
  bool waitFor(const std::string& call, long times = 1) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kBound,
                        [&] { return std::count(calls_.begin(), calls_.end(), call) >= times; });
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

struct Script {
  Journal journal;
  SessionRules rules;
  // What the n-th open (from 1) of endpoint `at` gives; called on the thread that opens.
  std::function<errors::MaybeError(size_t at, OpenMode mode, int stopFd, int n)> open;
  // An error that ends the run of the session opened by the n-th open at once; by default run
  // waits for end() or the stop.
  std::function<errors::MaybeError(size_t at, int n)> run = [](size_t, int) {
    return errors::MaybeError();
  };
};

class FakeSession final : public Session {
 public:
  FakeSession(Miner& m, Script& s, size_t at, int n)
      : m_(m), j_(s.journal), s_(s), at_(at), n_(n), name_(1, static_cast<char>('a' + at)) {}
  const SessionRules& rules() const override { return s_.rules; }
  errors::MaybeError open(OpenMode mode, int stopFd) override {
    j_.add(name_ + (mode == OpenMode::Mine ? " open mine" : " open probe"));
    return s_.open(at_, mode, stopFd, n_);
  }
  void activate() override { j_.add(name_ + " activate"); }
  errors::Error run() override {
    j_.add(name_ + " run");
    if (errors::MaybeError err = s_.run(at_, n_)) return *err;
    const bool ended = net::WaitFirst({ended_.fd(), m_.stopCh.fd()}, -1) == 0;
    j_.add(name_ + (ended ? " ended" : " stopped"));
    return errors::Error(ended ? "ended" : "stopped");
  }
  errors::MaybeError submit(const Share&) override { return std::nullopt; }
  void end() override {
    j_.add(name_ + " end");
    ended_.close();
  }

 private:
  Miner& m_;
  Journal& j_;
  Script& s_;
  const size_t at_;
  const int n_;
  const std::string name_;
  net::Event ended_ = net::Event::make().value();
};

// Runs the pool thread's body over stand-in sessions with the endpoints `names`, and gives
// what it logged once it has returned after the stop.
class PoolThread {
 public:
  PoolThread(Miner& m, Script& s, std::vector<std::string> names,
             std::chrono::milliseconds probeEvery = std::chrono::milliseconds(1))
      : m_(m) {
    plan_.endpoints = endpoints(std::move(names));
    plan_.probeEvery = probeEvery;
    plan_.session = [this, &s](size_t at) {
      std::lock_guard<std::mutex> lk(mu_);
      return std::make_shared<FakeSession>(m_, s, at, ++made_[at]);
    };
    testing::internal::CaptureStdout();
    thread_ = std::thread([this] {
      runPool(m_, plan_);
      returned_.set_value();
    });
  }
  ~PoolThread() {
    if (thread_.joinable()) stopAndJoin();
  }

  // Requests the stop and waits for the runner to return; gives its log lines, without the
  // status records.
  std::vector<std::string> stopAndJoin() {
    m_.requestStop();
    if (returned_.get_future().wait_for(kBound) != std::future_status::ready) {
      std::fprintf(stderr, "the runner did not return after the stop\n");
      std::abort();  // its thread uses this frame
    }
    thread_.join();
    std::vector<std::string> lines;
    const std::string out = testing::internal::GetCapturedStdout();
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      if (nl == std::string::npos) nl = out.size();
      const std::string l = out.substr(at, nl - at);
      if (l.rfind("{", 0) == 0) {
        ++records_;
      } else {
        lines.push_back(l.substr(std::min<size_t>(20, l.size())));
      }
      at = nl + 1;
    }
    return lines;
  }
  // The status records written, once stopAndJoin has returned.
  int records() const { return records_; }

 private:
  Miner& m_;
  PoolPlan plan_;
  std::mutex mu_;
  std::map<size_t, int> made_;
  std::promise<void> returned_;
  std::thread thread_;
  int records_ = 0;
};

// The calls of one endpoint's sessions, in order.
std::vector<std::string> callsOf(const Journal& j, char endpoint) {
  std::vector<std::string> out;
  for (const std::string& c : j.calls())
    if (c[0] == endpoint) out.push_back(c);
  return out;
}

// On the backup, the endpoint ahead is tried every probe interval: a try that fails says so
// when its reason is news (a pool that took the login without a job to mine is a failed try,
// as is one that refuses the connection), and the first try that takes the miner, which for a
// line pool means logged in with a job, ends the backup and is mined for from then on.
TEST(Runner, ReturnsToTheEndpointAheadOnceAProbeTakesTheMiner) {
  std::unique_ptr<Miner> made = Miner::make().value();
  Miner& m = *made;
  Script s;
  const std::string noJob = "no job within 60 s of the login";
  const std::string refused = "connect a:1: Connection refused";
  std::vector<bool> probeFds;  // whether each probe was given a descriptor of its own
  s.open = [&](size_t at, OpenMode mode, int stopFd, int n) -> errors::MaybeError {
    if (mode == OpenMode::Mine) {
      EXPECT_EQ(stopFd, m.stopCh.fd());
      if (at == 0) return errors::Error(refused);
      return std::nullopt;
    }
    EXPECT_TRUE(s.journal.waitFor("b run"));  // the probes begin while the backup is mined
    probeFds.push_back(stopFd >= 0 && stopFd != m.stopCh.fd());
    const char* reasons[] = {nullptr, nullptr, "no job", "no job", "refused", "no job"};
    if (n < 6) return errors::Error(std::string(reasons[n]) == "refused" ? refused : noJob);
    return std::nullopt;
  };
  PoolThread run(m, s, {"a:1", "b:2"});
  ASSERT_TRUE(s.journal.waitFor("a run"));
  const std::vector<std::string> lines = run.stopAndJoin();

  EXPECT_EQ(lines, (std::vector<std::string>{
                       "pool connection lost: " + refused + "; switching from a:1 to b:2",
                       "probe of a:1 failed: " + noJob + "; mining on b:2",
                       "probe of a:1 failed: " + refused + "; mining on b:2",
                       "probe of a:1 failed: " + noJob + "; mining on b:2",
                       "switching back from b:2 to a:1",
                   }));
  EXPECT_EQ(s.journal.calls(), (std::vector<std::string>{
                                   "a open mine", "b open mine", "b run", "a open probe",
                                   "a open probe", "a open probe", "a open probe", "a open probe",
                                   "b end", "b ended", "a activate", "a run", "a stopped"}));
  EXPECT_EQ(probeFds, std::vector<bool>(5, true));
}

// A stop while a probe is under way ends the probe and the backup at once, and nothing more
// is said or done: no failed probe, no return, no lost session; also when the probe's pool
// takes the miner just as the stop comes.
TEST(Runner, AStopDuringAProbeEndsItSilently) {
  for (const bool takes : {false, true}) {
    std::unique_ptr<Miner> made = Miner::make().value();
    Miner& m = *made;
    Script s;
    s.open = [&](size_t at, OpenMode mode, int stopFd, int) -> errors::MaybeError {
      if (mode == OpenMode::Mine)
        return at == 0 ? errors::MaybeError(errors::Error("refused")) : std::nullopt;
      // Waits for the end of the probe (the backup ended) or, for the one that takes the
      // miner, for the stop.
      EXPECT_EQ(net::WaitFirst({takes ? m.stopCh.fd() : stopFd}, -1), 0);
      if (takes) return std::nullopt;
      return errors::Error("connect a:1: stopped");
    };
    PoolThread run(m, s, {"a:1", "b:2"});
    ASSERT_TRUE(s.journal.waitFor("a open probe")) << takes;
    const std::vector<std::string> lines = run.stopAndJoin();
    EXPECT_EQ(lines, std::vector<std::string>{"pool connection lost: refused; switching from "
                                              "a:1 to b:2"})
        << takes;
    EXPECT_EQ(callsOf(s.journal, 'a'), (std::vector<std::string>{"a open mine", "a open probe"}))
        << takes;
    // The backup's run ends by the stop, or by the probe that took the miner as it came.
    std::vector<std::string> b = callsOf(s.journal, 'b');
    std::sort(b.begin() + 1, b.end());
    const std::vector<std::string> ended = {"b open mine", "b end", "b ended", "b run"};
    const std::vector<std::string> stopped = {"b open mine", "b run", "b stopped"};
    const std::vector<std::string> both = {"b open mine", "b end", "b run", "b stopped"};
    if (takes) {
      EXPECT_TRUE(b == ended || b == both) << testing::PrintToString(b);
    } else {
      EXPECT_EQ(b, stopped);
    }
  }
}

// The lines and records of lost sessions as the runner writes them, with each protocol's rules:
// sessions end (never opened, or lost after the login), and the runner moves on as the rules
// and the list say; the last open waits for the stop, after which nothing is said.
TEST(Runner, LostSessionsSayWhatTheirRulesSay) {
  SessionRules http;
  http.firstWait = std::chrono::milliseconds(1);
  http.doubling = false;
  http.clearWorkOnLoss = false;
  http.lossRecord = Miner::Record::OnChange;
  http.lossPrefix = "getwork";
  http.sessionSaysLoss = true;
  SessionRules line;
  line.firstWait = std::chrono::milliseconds(1);
  struct Case {
    const char* name;
    SessionRules rules;
    std::vector<std::string> endpoints;
    // Per open in order: the endpoint, and what open gives ("" opens, and run ends with
    // "read: EOF"); the next open waits for the stop.
    std::vector<std::pair<size_t, std::string>> opens;
    std::vector<std::string> lines;
    int records;  // status records written
  };
  const std::string noJob = "no job within 60 s of the login";
  const Case cases[] = {
      {"one pool",
       line,
       {"a:1"},
       {{0, "connect a:1: refused"}, {0, ""}, {0, "connect a:1: refused"}},
       {"pool connection lost: connect a:1: refused; reconnecting in 1s",
        "pool connection lost: read: EOF; reconnecting in 1s",
        "pool connection lost: connect a:1: refused; reconnecting in 1s"},
       3},
      {"a list: the next at once, a wait after the round, a pool without work left",
       line,
       {"a:1", "b:2"},
       {{0, "refused"}, {1, "refused\n"}, {0, noJob}, {1, ""}},
       {"pool connection lost: refused; switching from a:1 to b:2",
        "pool connection lost: refused\\n; switching from b:2 to a:1 in 1s",
        "pool connection lost: " + noJob + "; switching from a:1 to b:2",
        "pool connection lost: read: EOF; switching from b:2 to a:1"},
       4},
      {"one base: the session says it", http, {"http://a"}, {{0, "x"}, {0, ""}, {0, "y"}}, {}, 0},
      {"a base list",
       http,
       {"http://a", "http://b"},
       {{0, "x"}, {1, ""}},
       {"getwork: x; switching from http://a to http://b",
        "getwork: read: EOF; switching from http://b to http://a"},
       0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Miner> made = Miner::make().value();
    Miner& m = *made;
    m.cur.store(std::make_shared<const work>());
    Script s;
    s.rules = c.rules;
    size_t next = 0;  // the pool thread's
    s.open = [&](size_t at, OpenMode mode, int, int) -> errors::MaybeError {
      EXPECT_EQ(mode, OpenMode::Mine) << c.name;
      if (next == c.opens.size()) {
        s.journal.add("waiting for the stop");
        m.stopCh.waitFor(-1);
        return errors::Error("stopped");
      }
      const std::pair<size_t, std::string>& o = c.opens[next++];
      EXPECT_EQ(at, o.first) << c.name << ", open " << next;
      if (o.second.empty()) return std::nullopt;
      return errors::Error(o.second);
    };
    s.run = [](size_t, int) { return errors::MaybeError(errors::Error("read: EOF")); };
    // No probe comes while a backup is mined: its session ends first.
    PoolThread run(m, s, c.endpoints, std::chrono::hours(1));
    ASSERT_TRUE(s.journal.waitFor("waiting for the stop")) << c.name;
    EXPECT_EQ(run.stopAndJoin(), c.lines) << c.name;
    EXPECT_EQ(run.records(), c.records) << c.name;
    EXPECT_EQ(m.cur.load() == nullptr, c.rules.clearWorkOnLoss) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick
