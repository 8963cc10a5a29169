#include "cmd/tarnwick/miner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <tuple>

#include "cmd/tarnwick/pool/verdict.h"
#include "net/net.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Each miner has its own stop, so a stop can be shown as often as needed in one binary.
TEST(Miner, StopActsOnceKeepsTheFirstReasonAndWakesABlockedRead) {
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<Miner> made = Miner::make().value();
    Miner& m = *made;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    net::Conn conn{net::UniqueFd(sv[0])};
    net::LineReader reader(conn, 64, 1024, m.stopCh.fd());
    std::string err;
    std::thread blocked([&] {
      auto line = reader.readLine(net::Clock::now() + 30s);
      err = line.ok() ? "a line" : line.error().message();
    });
    std::thread other([&] { m.requestStop(StopReason::SigTerm); });
    m.requestStop(StopReason::StopTyped);
    other.join();
    blocked.join();
    EXPECT_EQ(err, "read: stopped");
    EXPECT_EQ(m.stopping.load(), 1);
    EXPECT_TRUE(m.stopCh.isClosed());
    StopReason first = m.stopReason();
    EXPECT_TRUE(first == StopReason::StopTyped || first == StopReason::SigTerm);
    m.requestStop(StopReason::EndOfInput);  // later calls do nothing
    EXPECT_EQ(m.stopReason(), first);
    ::close(sv[1]);
  }
  EXPECT_EQ(stopReasonText(StopReason::EndOfInput), "end of standard input");
  EXPECT_EQ(stopReasonText(StopReason::SigInt), "SIGINT");
}

TEST(Miner, StopLineNamesTheInputErrorAndItsLikelyCause) {
  const std::tuple<StopReason, int, std::string> cases[] = {
      {StopReason::InputFailed, EBADF, "standard input failed: Bad file descriptor (nohup?)"},
      {StopReason::InputFailed, EIO, "standard input failed: Input/output error"},
      {StopReason::InputFailed, 0, "standard input failed"},
      {StopReason::EndOfInput, EBADF, "end of standard input"},  // only a failure has an error
      {StopReason::SigTerm, 0, "SIGTERM"},
  };
  for (const auto& [reason, err, want] : cases) EXPECT_EQ(stopLineText(reason, err), want);

  std::unique_ptr<Miner> made = Miner::make().value();
  Miner& m = *made;
  m.requestStop(StopReason::InputFailed, EBADF);
  m.requestStop(StopReason::SigInt, 0);  // the first request's error stays
  EXPECT_EQ(m.stopText(), "standard input failed: Bad file descriptor (nohup?)");
}

// A stop and a refused login that come together: the first of them decides what the exit says
// and its status, and the other adds nothing to it.
TEST(Miner, TheFirstOfAStopAndARefusedLoginHasTheLastWord) {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  const std::string summary =
      "2024-01-02 03:04:05 stopping: SIGTERM\n"
      "2024-01-02 03:04:05 exit: accepted=3 rejected=1 blocks=0\n"
      "{\"accepted\":3,\"blocks\":0,\"connected\":false,\"hashrate\":0,\"rejected\":1,"
      "\"type\":\"status\",\"uptime_sec\":0}\n";
  const std::string refused = "2024-01-02 03:04:05 login failed: go\\naway\n";
  for (bool refusalFirst : {false, true}) {
    std::unique_ptr<Miner> made = Miner::make().value();
    Miner& m = *made;
    m.accepted.store(3);
    m.rejected.store(1);
    m.connected.store(1);
    if (refusalFirst) m.loginRefused("go\naway");
    m.requestStop(StopReason::SigTerm);
    if (!refusalFirst) m.loginRefused("go\naway");
    Miner::FinalWords w = m.finalWords(t);
    EXPECT_EQ(w.status, refusalFirst ? 2 : 0) << refusalFirst;
    EXPECT_EQ(w.text, refusalFirst ? refused : summary) << refusalFirst;
    EXPECT_EQ(m.connected.load(), refusalFirst ? 1u : 0u) << refusalFirst;
  }
  // At once from two threads, read as the exit path does: after the stop event, while both
  // still run. The words are always those of the one reason that won.
  for (int round = 0; round < 20; ++round) {
    std::unique_ptr<Miner> made = Miner::make().value();
    Miner& m = *made;
    m.accepted.store(3);
    m.rejected.store(1);
    std::thread pool([&] { m.loginRefused("go\naway"); });
    std::thread signal([&] { m.requestStop(StopReason::SigTerm); });
    ASSERT_TRUE(m.stopCh.waitFor(30000));
    Miner::FinalWords w = m.finalWords(t);
    const bool refusal = m.stopReason() == StopReason::LoginRefused;
    EXPECT_EQ(w.status, refusal ? 2 : 0);
    EXPECT_EQ(w.text, refusal ? refused : summary);
    pool.join();
    signal.join();
  }
}

// Standard output replaced by a pipe of one page until restore(). GoogleTest reports failures
// on standard output, so a test checks its results only after restore(): a failed check on the
// full pipe would block for good.
class StalledStdout : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(p_, O_NONBLOCK), 0);
    ::fcntl(p_[1], F_SETPIPE_SZ, 4096);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(p_[1], STDOUT_FILENO);
    // Fill the pipe, so that the next write would wait for a reader.
    std::string page(4096, 'x');
    while (::write(p_[1], page.data(), page.size()) > 0) {}
    while (::write(p_[1], "x", 1) > 0) {}
    int fl = ::fcntl(STDOUT_FILENO, F_GETFL);
    ::fcntl(STDOUT_FILENO, F_SETFL, fl & ~O_NONBLOCK);  // a writer would block, as a real one
  }
  void TearDown() override {
    restore();
    ::close(p_[0]);
    ::close(p_[1]);
  }
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string drain() {
    int fl = ::fcntl(p_[0], F_GETFL);
    ::fcntl(p_[0], F_SETFL, fl | O_NONBLOCK);
    std::string got;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(p_[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }
  int p_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(StalledStdout, AStopFreesWritersAndTheExitWaitsOnlyUntilItsDeadline) {
  std::unique_ptr<Miner> made = Miner::make().value();
  Miner& m = *made;
  std::thread writer([&] { m.logf("waiting for a reader"); });
  std::this_thread::sleep_for(50ms);
  m.requestStop();  // the waiting line is given up
  writer.join();
  const bool closed = m.out.close(net::Clock::now() + 1s);
  auto start = net::Clock::now();
  const bool final = m.out.writeFinal("{\"final\":true}\n", net::Clock::now() + 200ms);
  auto took = net::Clock::now() - start;
  std::string got = drain();
  restore();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(final);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(got.find("waiting"), std::string::npos);
}

TEST_F(StalledStdout, NothingFollowsTheFinalLine) {
  std::unique_ptr<Miner> made = Miner::make().value();
  Miner& m = *made;
  drain();  // room again
  const bool closed = m.out.close(net::Clock::now() + 1s);
  const bool final = m.out.writeFinal("last\n", net::Clock::now() + 1s);
  m.logf("too late");
  m.emitStatus();
  std::string got = drain();
  restore();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(final);
  EXPECT_EQ(got, "last\n");
}

// Log lines without their time stamps.
std::string messagesOf(const std::string& out) {
  std::string msgs;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(at, nl - at);
    msgs += (line[0] == '{' ? std::string("{status}") : line.substr(20)) + "|";
    at = nl + 1;
  }
  return msgs;
}

// One table for both protocols: where they differ, the difference is a case of its own.
TEST(Verdict, CountedByProtocol) {
  struct Case {
    const char* name;
    Protocol p;
    Verdict v;
    uint64_t accepted, rejected, blocks;
    const char* output;
  };
  const Case cases[] = {
      {"line accepted", Protocol::Line, {true, false, {}}, 1, 0, 0, "{status}|"},
      {"http accepted", Protocol::HTTP, {true, false, {}}, 1, 0, 0, "{status}|"},
      {"line block is logged",
       Protocol::Line,
       {true, true, {}},
       1,
       0,
       1,
       "BLOCK accepted by pool!|{status}|"},
      {"http block is not logged", Protocol::HTTP, {true, true, {}}, 1, 0, 1, "{status}|"},
      {"line error",
       Protocol::Line,
       {false, false, "low\ndiff"},
       0,
       1,
       0,
       "share rejected: low\\ndiff|{status}|"},
      {"http error",
       Protocol::HTTP,
       {false, false, "low"},
       0,
       1,
       0,
       "share rejected: low|{status}|"},
      {"line error wins over accepted",
       Protocol::Line,
       {true, true, "stale"},
       0,
       1,
       0,
       "share rejected: stale|{status}|"},
      {"http accepted wins over an error text",
       Protocol::HTTP,
       {true, false, "note"},
       1,
       0,
       0,
       "{status}|"},
      {"line not accepted without error counts nowhere",
       Protocol::Line,
       {false, true, {}},
       0,
       0,
       0,
       ""},
      {"http not accepted without error is rejected",
       Protocol::HTTP,
       {false, false, {}},
       0,
       1,
       0,
       "share rejected: |{status}|"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Miner> made = Miner::make().value();
    Miner& m = *made;
    testing::internal::CaptureStdout();
    bool counted = countVerdict(m, c.p, c.v);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(counted, c.accepted + c.rejected > 0) << c.name;
    EXPECT_EQ(m.accepted.load(), c.accepted) << c.name;
    EXPECT_EQ(m.rejected.load(), c.rejected) << c.name;
    EXPECT_EQ(m.blocks.load(), c.blocks) << c.name;
    EXPECT_EQ(messagesOf(out), c.output) << c.name;
  }
}

// Which changes of `connected` write a status record: the line protocol's loss always does, a
// login or a poll only on a change, the exit path never.
TEST(Miner, SetConnectedRecordsAsAsked) {
  struct Case {
    bool before, on;
    Miner::Record when;
    const char* output;
  };
  const Case cases[] = {
      {false, true, Miner::Record::OnChange, "{status}|"},
      {true, true, Miner::Record::OnChange, ""},
      {true, false, Miner::Record::OnChange, "{status}|"},
      {false, false, Miner::Record::OnChange, ""},
      {false, false, Miner::Record::Always, "{status}|"},
      {true, false, Miner::Record::Always, "{status}|"},
      {true, false, Miner::Record::Never, ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Miner> made = Miner::make().value();
    Miner& m = *made;
    m.connected.store(c.before ? 1 : 0);
    testing::internal::CaptureStdout();
    m.setConnected(c.on, c.when);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(messagesOf(out), c.output) << c.before << c.on << static_cast<int>(c.when);
    EXPECT_EQ(m.connected.load(), c.on ? 1u : 0u);
    if (!out.empty()) {
      EXPECT_NE(out.find(c.on ? "\"connected\":true" : "\"connected\":false"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tarnwick
