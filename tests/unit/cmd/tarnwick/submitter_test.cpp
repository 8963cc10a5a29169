#include "cmd/tarnwick/pool/submitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/tarnwick/miner.h"

namespace tarnwick {
namespace {

constexpr auto kBound = std::chrono::seconds(30);

// A stand-in session that notes the nonces handed to submit (and whether end() came), and
// fails the submissions of the nonces it is told to: "lost" with an error, "oom" by throwing.
class Recorder final : public Session {
 public:
  const SessionRules& rules() const override { return rules_; }
  errors::MaybeError open(OpenMode, int) override { return std::nullopt; }
  void activate() override {}
  errors::Error run() override { return errors::Error("not run"); }
  errors::MaybeError submit(const Share& s) override {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(s.nonce);
    cv_.notify_all();
    if (s.nonce == "lost") return errors::Error("write: broken pipe");
    if (s.nonce == "oom") throw std::bad_alloc();
    return std::nullopt;
  }
  void end() override { note("end"); }
  void note(std::string call) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }

  // Waits until `call` has come; tells whether it has.
  bool waitFor(const std::string& call) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(
        lk, kBound, [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }
  // Waits until `n` calls have come; gives them.
  std::vector<std::string> waitCalls(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, kBound, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  SessionRules rules_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

std::vector<std::string> logLines(const std::string& out) {
  std::vector<std::string> got;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    got.push_back(out.substr(at + 20, nl - at - 20));
    at = nl + 1;
  }
  return got;
}

// The shares waiting in the queue, pool by pool, are taken in order: those of its own pool go
// to submit, the others are dropped and counted. A failure ends the submitter where the
// session says so, and leaves the shares after it in the queue; a share held when memory runs
// out is said lost, never dropped without a word.
TEST(Submitter, SendsItsOwnSharesAndSaysWhatBecameOfEachOther) {
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, std::string>> queued;  // pool and nonce
    bool endAfterFailure;
    std::vector<std::string> calls;  // submit's nonces, and "end"
    std::vector<std::string> lines;
    size_t left;  // shares still queued after the submitter has ended
  };
  const Case cases[] = {
      {"own shares in order, others counted",
       {{1, "1"}, {0, "2"}, {0, "3"}, {2, "5"}, {1, "4"}},
       false,
       {"1", "4"},
       {"dropped 2 shares queued for a:1", "dropped 1 share queued for c:3"},
       0},
      {"a lost share costs no other", {{1, "lost"}, {1, "2"}}, false, {"lost", "2"}, {}, 0},
      {"a lost share ends a broken stream's submitter",
       {{1, "1"}, {1, "lost"}, {1, "3"}},
       true,
       {"1", "lost"},
       {},
       1},
      {"no memory: the share is said lost and the failure told",
       {{1, "oom"}, {1, "2"}},
       false,
       {"oom", "2"},
       {"share lost: job J nonce oom: out of memory", "failed: submit: out of memory"},
       0},
      {"no memory ends a broken stream's session",
       {{1, "oom"}, {1, "2"}},
       true,
       {"oom", "end"},
       {"share lost: job J nonce oom: out of memory", "failed: submit: out of memory"},
       1},
  };
  const std::vector<Endpoint> eps = {{"a:1", "a:1", "a", "1", false},
                                     {"b:2", "b:2", "b", "2", false},
                                     {"c:3", "c:3", "c", "3", false}};
  auto id = std::make_shared<const std::string>("J");
  for (const Case& c : cases) {
    std::unique_ptr<Miner> made = Miner::make().value();
    Miner& m = *made;
    Recorder session;
    for (const auto& [pool, nonce] : c.queued)
      ASSERT_TRUE(m.submitCh.offer(Share{id, nonce, pool}));
    testing::internal::CaptureStdout();
    {
      Submitter::Hooks hooks;
      hooks.endAfterFailure = c.endAfterFailure;
      hooks.failed = [&m](const errors::Error& e) { m.logf("failed: %s", e.message().c_str()); };
      // Taken before the hooks are moved into the submitter: they say whether it ticks.
      Submitter::Descriptors fds = Submitter::descriptors(hooks).value();
      Submitter sub(m, eps, 1, session, std::move(hooks), std::move(fds));
      ASSERT_FALSE(sub.start()) << c.name;
      // The last call comes after every share before it was taken.
      EXPECT_EQ(session.waitCalls(c.calls.size()), c.calls) << c.name;
      sub.join();
    }
    EXPECT_EQ(logLines(testing::internal::GetCapturedStdout()), c.lines) << c.name;
    EXPECT_EQ(session.waitCalls(0), c.calls) << c.name;
    EXPECT_EQ(m.submitCh.size(), c.left) << c.name;
  }
}

// The tick runs the session's hook between the shares (the line protocol's keep-alive); the
// stop request ends the session and the submitter.
TEST(Submitter, TicksUntilTheStopEndsTheSession) {
  std::unique_ptr<Miner> made = Miner::make().value();
  Miner& m = *made;
  Recorder session;
  const std::vector<Endpoint> eps = {{"a:1", "a:1", "a", "1", false}};
  Submitter::Hooks hooks;
  hooks.tickEvery = std::chrono::seconds(1);
  hooks.tick = [&session] { session.note("tick"); };
  // Taken before the hooks are moved into the submitter: they say whether it ticks.
  Submitter::Descriptors fds = Submitter::descriptors(hooks).value();
  Submitter sub(m, eps, 0, session, std::move(hooks), std::move(fds));
  ASSERT_FALSE(sub.start());
  ASSERT_TRUE(session.waitFor("tick"));
  m.requestStop();
  ASSERT_TRUE(session.waitFor("end"));
  sub.join();
  const std::vector<std::string> calls = session.waitCalls(0);
  EXPECT_EQ(calls.back(), "end");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "end"), 1);
}

}  // namespace
}  // namespace tarnwick
