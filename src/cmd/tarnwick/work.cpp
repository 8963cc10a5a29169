#include "cmd/tarnwick/work.h"

#include <chrono>
#include <memory>
#include <new>
#include <cinttypes>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "cmd/tarnwick/output.h"
#include "pow/det.h"
#include "pow/header.h"
#include "pow/job.h"
#include "pow/kernel/kernel.h"

namespace tarnwick {

namespace {

// Start nonces only need to spread the workers apart; they take no part in the proof of work.
// A small generator of our own is enough for that.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  uint64_t s_;
};

constexpr int batchSize = 16;
static_assert(pow::kernel::Batch::kSize == batchSize, "the kernel evaluates one worker batch");

}  // namespace

void setJob(pow::Job job) {
  errors::Result<pow::Header> parsed = pow::ParseHeader(job.Header);
  if (!parsed.ok()) {
    logf("bad job header: %s", escapeControls(parsed.error().message()).c_str());
    return;
  }
  // Nothing reads the header text once it is parsed; a long one would otherwise stay alive with
  // the record as long as any worker still mines it.
  std::string().swap(job.Header);
  std::optional<mpz_class> share = pow::ParseBig(job.ShareTarget);
  std::optional<mpz_class> block = pow::ParseBig(job.BlockTarget);
  if (!share || !block) {
    logf("bad job targets");
    return;
  }
  pow::Header hdr = std::move(parsed).value();
  hdr.Witness.clear();

  std::shared_ptr<const work> old = cur.load();
  if (old && old->job->JobID == job.JobID && old->job->ShareTarget == job.ShareTarget) return;

  auto w = std::make_shared<work>();
  w->gen = genSeq.fetch_add(1) + 1;
  w->job = std::make_shared<const pow::Job>(std::move(job));
  w->hdr = std::make_shared<const pow::Header>(std::move(hdr));
  w->hasher = std::make_shared<const pow::kernel::JobHasher>(w->hdr);
  w->shareTarget = std::move(*share);
  w->blockTarget = std::move(*block);
  cur.store(w);
  logf("new job %s height=%" PRIu64 " share_diff=%" PRIu64, escapeControls(w->job->JobID).c_str(),
       w->job->Height, w->job->ShareDiff);
}

uint64_t mineBatch(int64_t id, const work& w, const pow::kernel::JobHasher& job,
                   pow::kernel::Batch& batch, uint64_t nonce) {
  if (stopping.load() == 1) return nonce;
  double dets[batchSize];
  batch.Check(job, nonce, dets);
  for (double det : dets) {
    ++nonce;
    hashes.fetch_add(1);
    if (!pow::DetMeets(det, w.shareTarget)) continue;
    if (pow::DetMeets(det, w.blockTarget))
      logf("[thread %" PRId64 "] BLOCK candidate height=%" PRIu64 " nonce=%" PRIu64, id,
           w.job->Height, nonce);
    submitCh.offer(Share{w.job->JobID, std::to_string(nonce)});  // dropped when full
  }
  return nonce;
}

namespace {

void mine(int64_t id) {
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // id x 7919 + nanoseconds, wrapping as two's complement.
  SplitMix64 rng(static_cast<uint64_t>(id) * 7919u + static_cast<uint64_t>(nowNs));
  pow::kernel::Batch batch;
  uint64_t gen = 0;
  uint64_t nonce = 0;
  // Holding w keeps the record, its job, its header and its hasher alive while this worker
  // mines it, however often cur is replaced meanwhile. It is loaded again only when cur's
  // version moves.
  std::shared_ptr<const work> w;
  uint64_t version = 0;
  bool loaded = false;
  for (;;) {
    if (stopping.load() == 1) return;
    const uint64_t now = cur.version();
    if (!loaded || now != version) {
      w = cur.load();
      version = now;
      loaded = true;
    }
    if (!w) {
      stopCh.waitFor(200);
      continue;
    }
    if (w->gen != gen) {
      nonce = rng.next();
      gen = w->gen;
    }
    nonce = mineBatch(id, *w, *w->hasher, batch, nonce);
  }
}

}  // namespace

void worker(int64_t id) {
  try {
    mine(id);
  } catch (const std::bad_alloc&) {
    // Memory ran out while this worker set up or took a new job (as when more threads were asked
    // for than the system can hold): this worker stops, the process goes on.
    try {
      logf("[thread %" PRId64 "] out of memory: worker stopped", id);
    } catch (const std::bad_alloc&) {
    }
  }
}

errors::MaybeError startWorkers(int64_t n) {
  for (int64_t id = 0; id < n; ++id) {
    try {
      std::thread(worker, id).detach();
    } catch (const std::system_error& e) {
      return errors::Error("cannot start worker thread " + std::to_string(id) + ": " +
                           e.code().message());
    } catch (const std::bad_alloc&) {
      return errors::Error("cannot start worker thread " + std::to_string(id) + ": out of memory");
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick
