#include "cmd/tarnwick/work.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tarnwick/bench.h"
#include "pow/decimal.h"
#include "pow/det.h"
#include "pow/header.h"
#include "pow/job.h"
#include "pow/selftest.h"
#include "records/records.h"
#include "support/records.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Every determinant of a 30 x 30 matrix of 0, 1 and 2 lies within +-1.5e31: the first target
// is met by every nonce, the second by none.
const std::string kEveryNonce = "-1" + std::string(34, '0');
const std::string kNoNonce = "1" + std::string(40, '0');

records::JobText jobText(std::string id, std::string shareTarget, uint64_t height = 7) {
  records::JobText j;
  j.JobID = std::move(id);
  j.Height = height;
  j.Header = std::string(tarnwick::pow::SelfTestHeader());  // carries the pool's witness
  j.ShareTarget = std::move(shareTarget);
  j.BlockTarget = kNoNonce;
  j.ShareDiff = 5;
  return j;
}

// The job as the pool clients hand it on: written, then read as received.
records::Job received(const records::JobText& text) {
  auto r = records::ReadJob(records::WriteJob(text));
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : records::Job{};
}

records::Job makeJob(std::string id, std::string shareTarget, uint64_t height = 7) {
  return received(jobText(std::move(id), std::move(shareTarget), height));
}

std::vector<Share> drain(Miner& m) {
  std::vector<Share> out;
  while (auto s = m.submitCh.tryTake()) out.push_back(std::move(*s));
  return out;
}

// Log lines without their time stamps.
std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl - at);
    lines.push_back(line.size() > 20 ? line.substr(20) : line);
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  return lines;
}

// Each case gets a fresh miner.
class Work : public ::testing::Test {
 protected:
  std::unique_ptr<Miner> made_ = Miner::make().value();
  Miner& m_ = *made_;
};

using Lines = std::vector<std::string>;

TEST_F(Work, SetJobPublishesNewJobsAndDropsDuplicates) {
  testing::internal::CaptureStdout();
  m_.setJob(makeJob("J1", "7"));
  std::shared_ptr<const work> first = m_.cur.load();
  records::JobText sameIdAndTarget = jobText("J1", "7", 99);
  sameIdAndTarget.Header = benchJob(1).Header.ToJSON();
  sameIdAndTarget.BlockTarget = "1";
  m_.setJob(received(sameIdAndTarget));  // a duplicate: not a word
  m_.setJob(makeJob("J1", "abc"));       // unparsable target
  records::JobText badBlock = jobText("J2", "7");
  badBlock.BlockTarget = "";
  m_.setJob(received(badBlock));
  records::JobText badHeader = jobText("J2", "7");
  badHeader.Header = "{\"Height\":-1}";
  m_.setJob(received(badHeader));
  EXPECT_EQ(m_.cur.load(), first);  // none of them replaced the record
  m_.setJob(makeJob("J1", "007"));  // same value, other text: a new job
  std::shared_ptr<const work> second = m_.cur.load();
  m_.cur.store(nullptr);
  m_.setJob(makeJob("J1", "007"));  // after a clear the same job is new again
  m_.setJob(makeJob("a\nb", "7"));
  Lines got = messages(testing::internal::GetCapturedStdout());

  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], "new job J1 height=7 share_diff=5");
  EXPECT_EQ(got[1], "bad job targets");
  EXPECT_EQ(got[2], "bad job targets");
  EXPECT_EQ(got[3],
            "bad job header: Header field \"Height\" is not an integer from 0 to "
            "18446744073709551615");
  EXPECT_EQ(got[4], "new job J1 height=7 share_diff=5");
  EXPECT_EQ(got[5], "new job J1 height=7 share_diff=5");
  EXPECT_EQ(got[6], "new job a\\nb height=7 share_diff=5");

  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->gen, 1u);
  EXPECT_EQ(second->gen, 2u);
  EXPECT_EQ(m_.cur.load()->gen, 4u);
  EXPECT_TRUE(first->hdr->Witness.empty());  // the pool's witness is dropped
  EXPECT_EQ(first->hdr->Height, 9262262u);
  tarnwick::pow::Header copy = *first->hdr;
  ASSERT_TRUE(first->hasher);  // one hasher with the record, of the record's header
  EXPECT_EQ(first->hasher->Hash(12345), copy.HashWithNonce(12345));
  EXPECT_EQ(*first->shareTarget, 7);
  EXPECT_EQ(second->job->ShareTarget, "007");
}

// GMP ends the process when the C library refuses it memory: from a job's text to its
// published record, GMP asks the C library for none, with targets of 400 digits and a header
// Difficulty of 1,000.
TEST_F(Work, AJobsNumbersTakeNoMemoryFromTheCLibraryInGMP) {
  records::JobText text = jobText("J1", std::string(400, '9'));
  text.BlockTarget = std::string(400, '8');
  const std::string header(tarnwick::pow::SelfTestHeader());
  const size_t at = header.find("2854297");
  ASSERT_NE(at, std::string::npos);
  text.Header = header.substr(0, at) + std::string(1000, '7') + header.substr(at + 7);
  const std::string line = records::WriteJob(text);
  testing::internal::CaptureStdout();
  const uint64_t before = tarnwick::pow::GMPHeapRequests();
  auto job = records::ReadJobBody(line);
  if (job.ok()) m_.setJob(std::move(job).value());
  EXPECT_EQ(tarnwick::pow::GMPHeapRequests(), before);
  EXPECT_EQ(messages(testing::internal::GetCapturedStdout()),
            Lines{"new job J1 height=7 share_diff=5"});
}

TEST_F(Work, SetJobAfterABreakReplacesTheSameJobOnce) {
  testing::internal::CaptureStdout();
  m_.setJob(makeJob("J1", "7"), 1);
  std::shared_ptr<const work> first = m_.cur.load();
  records::JobText restarted = jobText("J1", "7", 8);
  restarted.Header = benchJob(1).Header.ToJSON();
  records::JobText broken = restarted;
  broken.Header = "{\"Height\":-1}";
  m_.setJob(received(restarted), 1);     // a duplicate
  m_.setJob(received(broken), 1, true);  // refused whatever the break
  EXPECT_EQ(m_.cur.load(), first);
  m_.setJob(received(restarted), 1, true);  // after a break: replaces the same id and target
  std::shared_ptr<const work> second = m_.cur.load();
  m_.setJob(makeJob("J1", "7"), 1);  // and the rule holds again for the next one
  Lines got = messages(testing::internal::GetCapturedStdout());

  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "new job J1 height=7 share_diff=5");
  EXPECT_EQ(got[1].rfind("bad job header: ", 0), 0u) << got[1];
  EXPECT_EQ(got[2], "new job J1 height=8 share_diff=5");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->gen, 2u);
  EXPECT_EQ(second->pool, 1u);
  EXPECT_EQ(m_.cur.load(), second);
  // The workers hash the restarted pool's header from now on.
  tarnwick::pow::Header restartedHeader = benchJob(1).Header;
  EXPECT_EQ(second->hasher->Hash(12345), restartedHeader.HashWithNonce(12345));
  EXPECT_NE(second->hasher->Hash(12345), first->hasher->Hash(12345));
}

work everyNonceWork(uint64_t jobHeight, const std::string& blockTarget) {
  work w;
  w.gen = 1;
  records::Job j = makeJob("J", kEveryNonce, jobHeight);
  w.jobID = std::make_shared<const std::string>(j.JobID);
  w.job = std::make_shared<records::Job>(j);
  tarnwick::pow::Header h = j.Header;
  h.Witness.clear();
  w.hdr = std::make_shared<tarnwick::pow::Header>(std::move(h));
  w.hasher = std::make_shared<const tarnwick::pow::kernel::JobHasher>(w.hdr);
  w.shareTarget = tarnwick::pow::ParseBig(kEveryNonce);
  w.blockTarget = tarnwick::pow::ParseBig(blockTarget);
  return w;
}

TEST_F(Work, BatchStartsAfterTheStartNonceAndWraps) {
  work w = everyNonceWork(7, kNoNonce);
  tarnwick::pow::kernel::Batch batch;
  uint64_t before = m_.hashes.load();
  testing::internal::CaptureStdout();
  EXPECT_EQ(mineBatch(m_, 0, w, batch, UINT64_MAX - 1), 14u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(m_.hashes.load() - before, 16u);
  std::vector<Share> got = drain(m_);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got[0].nonce, "18446744073709551615");
  for (int k = 1; k < 16; ++k) EXPECT_EQ(got[k].nonce, std::to_string(k - 1));
  // Every share refers to the record's own id: however long it is, no share copies it.
  for (const Share& s : got) EXPECT_EQ(s.jobID, w.jobID);
  EXPECT_TRUE(w.hdr->Witness.empty());  // the record's header is never touched
}

TEST_F(Work, BlockCandidateIsLoggedWithTheJobHeightAndQueued) {
  work w = everyNonceWork(77, kEveryNonce);
  tarnwick::pow::kernel::Batch batch;
  testing::internal::CaptureStdout();
  mineBatch(m_, 3, w, batch, 41);
  Lines lines = messages(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "[thread 3] BLOCK candidate height=77 nonce=42");
  EXPECT_EQ(lines[15], "[thread 3] BLOCK candidate height=77 nonce=57");
  std::vector<Share> got = drain(m_);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got[0].nonce, "42");
}

TEST_F(Work, FullQueueDropsSharesAndStopEndsTheBatch) {
  work w = everyNonceWork(7, kNoNonce);
  tarnwick::pow::kernel::Batch batch;
  auto old = std::make_shared<const std::string>("old");
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(m_.submitCh.offer({old, std::to_string(i)}));
  uint64_t before = m_.hashes.load();
  EXPECT_EQ(mineBatch(m_, 0, w, batch, 10), 26u);
  EXPECT_EQ(m_.hashes.load() - before, 16u);  // mining went on
  EXPECT_EQ(m_.submitCh.size(), 256u);
  EXPECT_EQ(m_.droppedShares.load(), 16u);  // counted, for the statistics step to say
  EXPECT_EQ(*m_.submitCh.tryTake()->jobID, "old");

  m_.stopping.store(1);
  before = m_.hashes.load();
  EXPECT_EQ(mineBatch(m_, 0, w, batch, 10), 10u);  // not one more nonce
  EXPECT_EQ(m_.hashes.load(), before);
}

// Waits (bounded) until pred() holds, draining shares into `seen` meanwhile.
template <class P>
bool waitShares(Miner& m, std::vector<Share>& seen, P pred) {
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until;) {
    for (Share& s : drain(m)) seen.push_back(std::move(s));
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST_F(Work, WorkerRestartsOnANewGenerationAndIdlesWithoutWork) {
  testing::internal::CaptureStdout();
  m_.setJob(makeJob("A", kEveryNonce));
  std::thread t([this] { worker(m_, 0, pow::kernel::Batch::Path::Auto); });
  std::vector<Share> seen;
  auto count = [&](const char* id) {
    size_t n = 0;
    for (const Share& s : seen) n += *s.jobID == id;
    return n;
  };
  bool gotA = waitShares(m_, seen, [&] { return count("A") >= 20; });
  m_.setJob(makeJob("B", kEveryNonce));
  bool gotB = gotA && waitShares(m_, seen, [&] { return count("B") >= 20; });
  m_.cur.store(nullptr);
  // Without work the worker ends the batch it is in and mines nothing more. The pause only
  // gives a worker that went on mining the time to show it; an idle one passes it whatever
  // the machine's speed.
  const uint64_t cleared = m_.hashes.load();
  std::this_thread::sleep_for(300ms);
  m_.requestStop();
  t.join();
  for (Share& s : drain(m_)) seen.push_back(std::move(s));
  testing::internal::GetCapturedStdout();

  ASSERT_TRUE(gotA && gotB);
  EXPECT_LE(m_.hashes.load() - cleared, 16u);
  // Every nonce is a share, and the worker outruns the drain as it likes: each nonce went to
  // the queue or was counted as dropped.
  const uint64_t dropped = m_.droppedShares.load();
  EXPECT_EQ(m_.hashes.load(), seen.size() + dropped);
  // Within one generation the nonces rise by one, but for the shares dropped between them; B
  // starts afresh, not where A left off (nor where its dropped shares would have led).
  uint64_t skipped = 0;
  bool inB = false;
  for (size_t i = 1; i < seen.size(); ++i) {
    const uint64_t prev = std::stoull(seen[i - 1].nonce), now = std::stoull(seen[i].nonce);
    const uint64_t gap = now - prev - 1;  // the nonces between them, wrapping as the worker does
    if (*seen[i].jobID == *seen[i - 1].jobID) {
      EXPECT_LE(gap, dropped) << i << ": " << prev << " then " << now;
      skipped += gap;
    } else {
      EXPECT_FALSE(inB) << "jobs interleave";
      inB = true;
      EXPECT_GT(gap, dropped) << "B goes on from A's " << prev << " at " << now;
    }
  }
  EXPECT_TRUE(inB);
  EXPECT_LE(skipped, dropped);
}

TEST(Bench, ResultLineUsesFloatDivisions) {
  EXPECT_EQ(benchLine(2, 100, 3),
            "bench: threads=2 hashes=100 -> 33 H/s total, 17 H/s per thread\n");
  EXPECT_EQ(benchLine(1, 0, 1), "bench: threads=1 hashes=0 -> 0 H/s total, 0 H/s per thread\n");
}

TEST(Bench, JobParsesBackAndNoNonceMeetsItsTargets) {
  records::Job j = benchJob(1767225600);
  EXPECT_EQ(j.JobID, "bench");
  EXPECT_EQ(j.Height, 9262262u);
  EXPECT_EQ(j.ShareDiff, 0u);
  ASSERT_FALSE(j.HeaderError);
  // The header written as JSON parses back to the same header.
  auto h = tarnwick::pow::ParseHeader(j.Header.ToJSON());
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_TRUE(h.value() == j.Header);
  EXPECT_EQ(h.value().Height, 9262262u);
  EXPECT_EQ(tarnwick::pow::BigOrZero(h.value().Difficulty), 2854297);
  EXPECT_EQ(tarnwick::pow::BigOrZero(h.value().CreateTimestamp), 1767225600);
  EXPECT_TRUE(h.value().Witness.empty());
  for (const std::string* t : {&j.ShareTarget, &j.BlockTarget}) {
    auto v = tarnwick::pow::ParseBig(*t);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, mpz_class("1" + std::string(40, '0')));
  }
  ASSERT_TRUE(j.ShareTargetValue && j.BlockTargetValue);
  EXPECT_EQ(*j.ShareTargetValue, mpz_class("1" + std::string(40, '0')));
  EXPECT_EQ(*j.BlockTargetValue, *j.ShareTargetValue);
}

}  // namespace
}  // namespace tarnwick
