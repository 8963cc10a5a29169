#include "cmd/tarnwick/stats.h"

#include <cinttypes>
#include <cstdio>

#include "cmd/tarnwick/miner.h"
#include "cmd/tarnwick/output.h"

namespace tarnwick {

double stepRate(uint64_t hashesNow, uint64_t hashesLast) {
  return static_cast<double>(hashesNow - hashesLast) / 15.0;
}

std::string hashrateMessage(double rate, int64_t threads, uint64_t accepted, uint64_t rejected,
                            uint64_t blocks, uint64_t upSeconds) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "hashrate %.0f H/s (%.0f per thread, %" PRId64 " threads) | accepted %" PRIu64
                " rejected %" PRIu64 " blocks %" PRIu64 " | up %s",
                rate, rate / static_cast<double>(threads), threads, accepted, rejected, blocks,
                durationText(upSeconds).c_str());
  return buf;
}

void StatsStep::run() {
  // The workers drop shares without a word so that they never wait; the count is said here,
  // once per step at most.
  uint64_t dropped = m_.droppedShares.load();
  if (dropped != lastDropped_) {
    m_.logf("share queue full: %" PRIu64 " shares dropped", dropped - lastDropped_);
    lastDropped_ = dropped;
  }
  uint64_t h = m_.hashes.load();
  double rate = stepRate(h, last_);
  m_.setRate(rate);
  uint64_t acc = m_.accepted.load(), rej = m_.rejected.load(), blk = m_.blocks.load();
  auto up = m_.sinceStarted();
  uint64_t upSeconds = up ? roundedSeconds(*up) : 0;
  m_.logf("%s", hashrateMessage(rate, threads_, acc, rej, blk, upSeconds).c_str());
  m_.emitStatus();
  last_ = h;
}

}  // namespace tarnwick
