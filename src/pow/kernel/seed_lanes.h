// The lock-step seeding loop shared by the portable and the vector builds. Lane types supply
// the step; the loop runs all 1851 steps of every lane and forms and stores only the 120 words
// the draws read. Included by one source file per instruction set.
#pragma once

#include <cstdint>

#include "consensus/korurand/korurand.h"
#include "pow/kernel/lanes.h"

namespace pow::kernel::seedloop {

// Runs the seeding of a group of lanes. G provides:
//   G::init(const int64_t* normalisedSeeds)  sets x = s for every lane,
//   G::step()                                 advances every lane one seeding step,
//   G::start40(), G::mix20(), G::mix0()      u = x << 40, u ^= x << 20, u ^= x,
//   G::store(uint64_t cooked, uint64_t* dst)  writes u ^ cooked for every lane at dst[lane].
template <class G>
inline void seedGroup(G& g, uint64_t* words, int stride) {
  for (int i = 0; i < 30; ++i) g.step();
  // vec[0..273] and vec[334..546] are never read by the draws: their steps run, nothing is
  // formed or stored.
  for (int i = 0; i < 3 * kLowFirst; ++i) g.step();
  for (int i = kLowFirst; i < kLowFirst + 60; ++i) {
    g.step();
    g.start40();
    g.step();
    g.mix20();
    g.step();
    g.mix0();
    g.store(static_cast<uint64_t>(korurand::rngCooked[i]), words + (i - kLowFirst) * stride);
  }
  for (int i = 0; i < 3 * (kHighFirst - kLowFirst - 60); ++i) g.step();
  for (int i = kHighFirst; i < kHighFirst + 60; ++i) {
    g.step();
    g.start40();
    g.step();
    g.mix20();
    g.step();
    g.mix0();
    g.store(static_cast<uint64_t>(korurand::rngCooked[i]),
            words + (60 + i - kHighFirst) * stride);
  }
}

// NS scalar chains with the division form of the step.
template <int NS, bool Fork>
struct ScalarLanes {
  int64_t x[NS];
  int64_t s[NS];
  uint64_t u[NS];

  void init(const int64_t* seeds) {
    for (int l = 0; l < NS; ++l) x[l] = s[l] = seeds[l];
  }
  void step() {
    for (int l = 0; l < NS; ++l) {
      int64_t y = seedStepDiv(x[l]);
      if constexpr (Fork) y ^= s[l];
      x[l] = y;
    }
  }
  void start40() {
    for (int l = 0; l < NS; ++l) u[l] = static_cast<uint64_t>(x[l]) << 40;
  }
  void mix20() {
    for (int l = 0; l < NS; ++l) u[l] ^= static_cast<uint64_t>(x[l]) << 20;
  }
  void mix0() {
    for (int l = 0; l < NS; ++l) u[l] ^= static_cast<uint64_t>(x[l]);
  }
  void store(uint64_t cooked, uint64_t* dst) {
    for (int l = 0; l < NS; ++l) dst[l] = u[l] ^ cooked;
  }
};

}  // namespace pow::kernel::seedloop
