// The statistics step that the main thread runs every 15 seconds in mining mode.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick {

class Miner;

// The hash rate of one step: the nonces evaluated since the previous step over 15 seconds,
// whatever time really passed.
double stepRate(uint64_t hashesNow, uint64_t hashesLast);

// The summary line's message (without time stamp) for the given rate, thread count, counters
// and uptime in whole seconds.
std::string hashrateMessage(double rate, int64_t threads, uint64_t accepted, uint64_t rejected,
                            uint64_t blocks, uint64_t upSeconds);

// One statistics step per run(): computes and stores the rate, logs the shares dropped at a
// full queue since the last step (when there were any), the summary line, and writes a status
// record. Keeps the hash and drop counts of the previous step.
class StatsStep {
 public:
  StatsStep(Miner& m, int64_t threads) : m_(m), threads_(threads) {}
  void run();

 private:
  Miner& m_;
  int64_t threads_;
  uint64_t last_ = 0;
  uint64_t lastDropped_ = 0;
};

}  // namespace tarnwick
