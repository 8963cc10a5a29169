// The core of the bundled test pool: the jobs it hands out and the checking of every share
// with the project's own proof of work. The network side is in the servers main.cpp owns.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/result.h"
#include "pow/header.h"

namespace tarnwick::testpool {

// One job as handed out: its record fields and the parsed header the shares are checked on.
struct PoolJob {
  std::string id;
  uint64_t height = 0;
  tarnwick::pow::Header header;  // witness empty
  std::string shareTargetText, blockTargetText;
  mpz_class shareTarget, blockTarget;
  uint64_t shareDiff = 0;
  // The job as one compact JSON object, ready to be sent.
  std::string json;
};

// The verdict on one submitted share.
struct Verdict {
  bool accepted = false;
  bool block = false;
  double det = 0;      // the work value, when it was computed
  std::string reason;  // why a share was refused
};

// Counters for the summary line.
struct Totals {
  uint64_t jobs = 0, logins = 0, shares = 0, accepted = 0, rejected = 0, blocks = 0;
};

// Hands out jobs made from a real block header and judges shares. Safe for concurrent use.
class Pool {
 public:
  // Targets as decimal texts (ParseBig form); an error for text that is not one.
  static errors::Result<std::unique_ptr<Pool>> make(const std::string& shareTarget,
                                                    const std::string& blockTarget);

  // Makes the next job, which becomes the current one, and gives it.
  std::shared_ptr<const PoolJob> newJob();
  std::shared_ptr<const PoolJob> current() const;

  // Checks a share: the job must be one of the last few handed out, the nonce a decimal
  // 64-bit number without sign or leading zeros, not submitted before for that job, and its
  // work value must reach the job's share target.
  Verdict submit(std::string_view jobID, std::string_view nonce);

  void countLogin();
  Totals totals() const;

 private:
  Pool(tarnwick::pow::Header base, std::string shareTarget, std::string blockTarget);

  // Jobs still accepted for shares, newest last; the nonces seen for each.
  static constexpr size_t kKeepJobs = 4;
  struct Live {
    std::shared_ptr<const PoolJob> job;
    std::set<uint64_t> nonces;
  };

  const tarnwick::pow::Header base_;
  const std::string shareTargetText_, blockTargetText_;
  mutable std::mutex mu_;
  std::deque<Live> live_;
  uint64_t seq_ = 0;
  uint64_t rng_;
  Totals totals_;
};

// The decimal nonce text as a number, or nothing when it is not digits without sign or
// leading zeros within 64 bits.
std::optional<uint64_t> parseNonce(std::string_view text);

}  // namespace tarnwick::testpool
