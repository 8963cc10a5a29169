// The offline benchmark: the workers mine a made-up job for a number of seconds, without pool.
#pragma once

#include <cstdint>
#include <string>

#include "common/errors/result.h"
#include "pow/kernel/kernel.h"
#include "records/records.h"

namespace tarnwick {

class Miner;

// The benchmark's job "bench" at height 9262262, created at the given time (seconds since
// 1970), with targets (10^40) that no work value reaches.
records::Job benchJob(int64_t createTimestamp);

// The result line, with its line feed, for h nonces in the given seconds over the threads.
std::string benchLine(int64_t threads, uint64_t h, int64_t seconds);

// Publishes the benchmark job, starts the workers with the kernel build `kernel`, sleeps the
// given seconds (> 0) and prints the result line. Gives an error only when a worker thread
// cannot be started.
errors::MaybeError bench(Miner& m, int64_t threads, int64_t seconds,
                         pow::kernel::Batch::Path kernel);

}  // namespace tarnwick
