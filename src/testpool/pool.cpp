#include "testpool/pool.h"

#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "json/json.h"
#include "pow/det.h"
#include "pow/job.h"
#include "pow/selftest.h"
#include "records/records.h"

namespace tarnwick::testpool {

namespace {

// splitmix64: enough to vary the parent hash of each job.
uint64_t nextRandom(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t seed() {
  uint64_t s = 0;
  if (::getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s))
    s = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  return s;
}

}  // namespace

errors::Result<std::unique_ptr<Pool>> Pool::make(const std::string& shareTarget,
                                                 const std::string& blockTarget) {
  if (!tarnwick::pow::ParseBig(shareTarget))
    return errors::Error("bad share target: " + shareTarget);
  if (!tarnwick::pow::ParseBig(blockTarget))
    return errors::Error("bad block target: " + blockTarget);
  // Every job is the self-test's real block with a fresh parent hash, a later height and the
  // current time, so the miner hashes realistic data.
  auto base = tarnwick::pow::ParseHeader(tarnwick::pow::SelfTestHeader());
  if (!base.ok()) return errors::Error("base header: " + base.error().message());
  base.value().Witness.clear();
  return std::unique_ptr<Pool>(new Pool(std::move(base).value(), shareTarget, blockTarget));
}

Pool::Pool(tarnwick::pow::Header base, std::string shareTarget, std::string blockTarget)
    : base_(std::move(base)),
      shareTargetText_(std::move(shareTarget)),
      blockTargetText_(std::move(blockTarget)),
      rng_(seed()) {}

std::shared_ptr<const PoolJob> Pool::newJob() {
  std::lock_guard<std::mutex> lk(mu_);
  auto j = std::make_shared<PoolJob>();
  ++seq_;
  char id[24];
  std::snprintf(id, sizeof id, "j%llu", static_cast<unsigned long long>(seq_));
  j->id = id;
  j->header = base_;
  for (size_t i = 0; i < j->header.PreviousBlockHash.b.size(); i += 8) {
    uint64_t r = nextRandom(rng_);
    for (size_t k = 0; k < 8; ++k) j->header.PreviousBlockHash.b[i + k] = uint8_t(r >> (8 * k));
  }
  j->header.Height = base_.Height + seq_;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  j->header.CreateTimestamp = tarnwick::pow::MakeBig(mpz_class(
      static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::seconds>(now).count())));
  j->height = j->header.Height;
  j->shareTargetText = shareTargetText_;
  j->blockTargetText = blockTargetText_;
  j->shareTarget = *tarnwick::pow::ParseBig(shareTargetText_);
  j->blockTarget = *tarnwick::pow::ParseBig(blockTargetText_);
  // The difficulty a share target stands for, as block targets are made from difficulties.
  mpz_class diff = j->shareTarget / 3000000000UL;
  j->shareDiff = diff <= 0 ? 0 : diff.fits_ulong_p() ? diff.get_ui() : UINT64_MAX;

  tarnwick::records::JobText rec;
  rec.JobID = j->id;
  rec.Height = j->height;
  rec.Header = j->header.ToJSON();
  rec.ShareTarget = j->shareTargetText;
  rec.BlockTarget = j->blockTargetText;
  rec.ShareDiff = j->shareDiff;
  j->json = tarnwick::records::WriteJob(rec);

  live_.push_back(Live{j, {}});
  if (live_.size() > kKeepJobs) live_.pop_front();
  ++totals_.jobs;
  return j;
}

std::shared_ptr<const PoolJob> Pool::current() const {
  std::lock_guard<std::mutex> lk(mu_);
  return live_.empty() ? nullptr : live_.back().job;
}

Verdict Pool::submit(std::string_view jobID, std::string_view nonceText) {
  Verdict v;
  auto refuse = [&](const char* why) {
    std::lock_guard<std::mutex> lk(mu_);
    ++totals_.shares;
    ++totals_.rejected;
    v.reason = why;
    return v;
  };
  auto nonce = parseNonce(nonceText);
  if (!nonce) return refuse("bad nonce");
  std::shared_ptr<const PoolJob> job;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& l : live_)
      if (l.job->id == jobID) job = l.job;
  }
  if (!job) return refuse("unknown or stale job");

  tarnwick::pow::Header h = job->header;
  double matrix[tarnwick::pow::kMatrixSize];
  v.det = tarnwick::pow::Check(h, *nonce, matrix).second;
  if (!tarnwick::pow::DetMeets(v.det, job->shareTarget)) return refuse("low difficulty share");

  std::lock_guard<std::mutex> lk(mu_);
  ++totals_.shares;
  Live* live = nullptr;
  for (auto& l : live_)
    if (l.job == job) live = &l;
  if (live == nullptr) {  // replaced while the share was being checked
    ++totals_.rejected;
    v.reason = "unknown or stale job";
    return v;
  }
  if (!live->nonces.insert(*nonce).second) {
    ++totals_.rejected;
    v.reason = "duplicate share";
    return v;
  }
  v.accepted = true;
  v.block = tarnwick::pow::DetMeets(v.det, job->blockTarget);
  ++totals_.accepted;
  if (v.block) ++totals_.blocks;
  return v;
}

void Pool::countLogin() {
  std::lock_guard<std::mutex> lk(mu_);
  ++totals_.logins;
}

Totals Pool::totals() const {
  std::lock_guard<std::mutex> lk(mu_);
  return totals_;
}

std::optional<uint64_t> parseNonce(std::string_view t) {
  if (t.empty() || t.size() > 20 || (t.size() > 1 && t[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace tarnwick::testpool
