#include "cmd/tarnwick/work.h"

#include <chrono>
#include <cinttypes>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "cmd/tarnwick/output.h"
#include "cmd/tarnwick/thread.h"
#include "common/printable.h"
#include "pow/det.h"
#include "pow/header.h"
#include "pow/kernel/kernel.h"
#include "records/records.h"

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

constexpr int kBatchSize = 16;
static_assert(pow::kernel::Batch::kSize == kBatchSize, "the kernel evaluates one worker batch");

}  // namespace

uint64_t mineBatch(Miner& m, int64_t id, const work& w, pow::kernel::Batch& batch, uint64_t nonce) {
  if (m.stopping.load() == 1) return nonce;
  double dets[kBatchSize];
  batch.Check(*w.hasher, nonce, dets);
  for (double det : dets) {
    ++nonce;
    m.hashes.fetch_add(1);
    if (!pow::DetMeets(det, *w.shareTarget)) continue;
    if (pow::DetMeets(det, *w.blockTarget))
      m.logf("[thread %" PRId64 "] BLOCK candidate height=%" PRIu64 " nonce=%" PRIu64, id,
             w.job->Height, nonce);
    m.offerShare(Share{w.jobID, std::to_string(nonce), w.pool});  // dropped when full
  }
  return nonce;
}

namespace {

void mine(Miner& m, int64_t id, pow::kernel::Batch::Path kernel) {
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // id x 7919 + nanoseconds, wrapping as two's complement.
  SplitMix64 rng(static_cast<uint64_t>(id) * 7919u + static_cast<uint64_t>(nowNs));
  pow::kernel::Batch batch(kernel);
  uint64_t gen = 0;
  uint64_t nonce = 0;
  // Holding w keeps the record, its job, its header and its hasher alive while this worker
  // mines it, however often cur is replaced meanwhile. It is loaded again only when cur's
  // version moves.
  std::shared_ptr<const work> w;
  uint64_t version = 0;
  bool loaded = false;
  uint64_t failedGen = 0;  // the generation this worker could not take for want of memory
  for (;;) {
    if (m.stopping.load() == 1) return;
    const uint64_t now = m.cur.version();
    if (!loaded || now != version) {
      w = m.cur.load();
      version = now;
      loaded = true;
    }
    if (!w || w->gen == failedGen) {
      m.stopCh.waitFor(200);
      continue;
    }
    try {
      if (w->gen != gen) {
        if (failedGen != 0) {
          m.logf("[thread %" PRId64 "] mining again on job %s", id, EscapeText(*w->jobID).c_str());
          failedGen = 0;
        }
        nonce = rng.next();
        gen = w->gen;
      }
      nonce = mineBatch(m, id, *w, batch, nonce);
    } catch (const std::bad_alloc&) {
      // A share of this job needs more memory than is left: wait for the next job rather than
      // stop for good.
      gen = 0;
      const bool first = failedGen == 0;
      failedGen = w->gen;  // generations start at 1
      if (first) {
        try {
          m.logf("[thread %" PRId64 "] out of memory: waiting for the next job", id);
        } catch (const std::bad_alloc&) {}
      }
    }
  }
}

}  // namespace

void worker(Miner& m, int64_t id, pow::kernel::Batch::Path kernel) {
  try {
    mine(m, id, kernel);
  } catch (const std::bad_alloc&) {
    // Memory ran out before this worker could set up at all (as when more threads were asked
    // for than the system can hold): this worker stops, the process goes on.
    try {
      m.logf("[thread %" PRId64 "] out of memory: worker stopped", id);
    } catch (const std::bad_alloc&) {}
  }
}

errors::MaybeError startWorkers(Miner& m, int64_t n, pow::kernel::Batch::Path kernel) {
  for (int64_t id = 0; id < n; ++id) {
    auto t = startThread("worker thread " + std::to_string(id),
                         [&m, id, kernel] { worker(m, id, kernel); });
    if (!t.ok()) return t.error();
    t.value().detach();
  }
  return std::nullopt;
}

}  // namespace tarnwick
