// Work distribution and the mining workers: Miner::setJob publishes the current work record,
// the workers search nonces on it and queue the shares they find.
#pragma once

#include <cstdint>

#include "cmd/tarnwick/miner.h"
#include "common/errors/result.h"
#include "pow/kernel/kernel.h"

namespace tarnwick {

// Body of worker thread `id`: mines the record in m.cur with the kernel build `kernel` from a
// random start nonce, restarting on every new generation, idling while there is none; returns
// once stopping is set. A worker that runs out of memory on a job says so and waits for the
// next job.
void worker(Miner& m, int64_t id, pow::kernel::Batch::Path kernel);

// Starts n detached worker threads with the ids 0 to n - 1, all mining with the kernel build
// `kernel` (the one the start-up check chose). Gives an error when the system refuses a thread;
// the threads started before it keep running.
errors::MaybeError startWorkers(Miner& m, int64_t n, pow::kernel::Batch::Path kernel);

// One batch of the worker: the 16 nonces after `nonce` on w (the first is nonce + 1, wrapping
// after 2^64 - 1), evaluated together by the fast kernel on the record's own hasher, then
// counted in hashes, tested and queued in nonce order: block candidates logged, each share
// offered to submitCh without waiting. Evaluates nothing once stopping is set. Gives the last
// nonce evaluated.
uint64_t mineBatch(Miner& m, int64_t id, const work& w, pow::kernel::Batch& batch, uint64_t nonce);

}  // namespace tarnwick
