#include "cmd/tarnwick/bench.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <thread>

#include "cmd/tarnwick/miner.h"
#include "cmd/tarnwick/output.h"
#include "cmd/tarnwick/work.h"
#include "pow/header.h"

namespace tarnwick {

records::Job benchJob(int64_t createTimestamp) {
  pow::Header h;
  h.Difficulty = pow::MakeBig(mpz_class(2854297));
  h.Height = 9262262;
  h.CreateTimestamp = pow::MakeBig(mpz_class(static_cast<long>(createTimestamp)));
  records::Job job;
  job.JobID = "bench";
  job.Height = h.Height;
  job.HeaderError.reset();
  job.Header = std::move(h);
  job.ShareTarget = "1" + std::string(40, '0');
  job.BlockTarget = job.ShareTarget;
  job.ShareTargetValue = pow::ParseBig(job.ShareTarget);
  job.BlockTargetValue = pow::ParseBig(job.BlockTarget);
  job.ShareDiff = 0;
  return job;
}

std::string benchLine(int64_t threads, uint64_t h, int64_t seconds) {
  double total = static_cast<double>(h) / static_cast<double>(seconds);
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "bench: threads=%" PRId64 " hashes=%" PRIu64
                " -> %.0f H/s total, %.0f H/s per thread\n",
                threads, h, total, total / static_cast<double>(threads));
  return buf;
}

errors::MaybeError bench(Miner& m, int64_t threads, int64_t seconds,
                         pow::kernel::Batch::Path kernel) {
  m.setJob(benchJob(static_cast<int64_t>(std::time(nullptr))));
  if (errors::MaybeError err = startWorkers(m, threads, kernel)) return err;
  // In steps of a day: a huge -bench value must not overflow the clock's nanosecond count.
  constexpr int64_t kDay = 86400;
  for (int64_t left = seconds; left > 0; left -= kDay < left ? kDay : left)
    std::this_thread::sleep_for(std::chrono::seconds(kDay < left ? kDay : left));
  m.out.write(benchLine(threads, m.hashes.load(), seconds));
  return std::nullopt;
}

}  // namespace tarnwick
