// The lock-step seeding loop shared by the portable and the vector builds. Lane types supply
// the step; the loop runs all 1851 steps of every lane and forms and stores only the 120 words
// the draws read. Included by one source file per instruction set.
//
// Everything here has internal linkage: the vector build compiles it with AVX2 enabled, and a
// shared out-of-line copy could otherwise end up running on a processor without AVX2.
#pragma once

#include <cstdint>

#include "consensus/korurand/korurand.h"
#include "pow/kernel/lanes/lanes.h"

namespace tarnwick::pow::kernel::lanes::seedloop {
namespace {

// seedStepDiv (see lanes.h), repeated here so that each build has its own copy.
inline int64_t stepDiv(int64_t x) {
  constexpr uint64_t A = 44485709377909ULL;
  const uint64_t q = static_cast<uint64_t>(x / 6);
#if defined(__x86_64__) && defined(__GNUC__)
  // The correction reads the sign flag the subtraction leaves: an add and a conditional move
  // in place of a shift, a mask and an add. The compiler does not see that itself, and the
  // scalar chains run beside the vector ones in the same dispatch slots.
  uint64_t y = A * static_cast<uint64_t>(x);
  uint64_t t;
  __asm__(
      "subq %[q], %[y]\n\t"
      "leaq (%[y],%[c]), %[t]\n\t"
      "cmovsq %[t], %[y]"
      : [y] "+r"(y), [t] "=&r"(t)
      : [q] "r"(q << 48), [c] "r"(uint64_t{1} << 48)
      : "cc");
#elif defined(__aarch64__) && defined(__GNUC__)
  // The same on arm64: the subtraction sets the flags, the correction is an add and a
  // conditional select (three instructions for four). Being opaque to the compiler, it also
  // keeps these chains scalar in the SVE build, where they run on the integer pipes beside the
  // vector ones.
  uint64_t y;
  uint64_t t;
  __asm__(
      "subs %[y], %[p], %[q], lsl #48\n\t"
      "add %[t], %[y], %[c]\n\t"
      "csel %[y], %[t], %[y], mi"
      : [y] "=&r"(y), [t] "=&r"(t)
      : [p] "r"(A * static_cast<uint64_t>(x)), [q] "r"(q), [c] "r"(uint64_t{1} << 48)
      : "cc");
#else
  uint64_t y = A * static_cast<uint64_t>(x) - (q << 48);
  y += (0 - (y >> 63)) & (uint64_t{1} << 48);
#endif
  return static_cast<int64_t>(y);
}

inline int64_t normalise(int64_t seed) {
  if (seed < 0) seed += INT64_MAX;
  if (seed == 0) seed = 89482311;
  return seed;
}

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
  // Word i of the state: three steps combined, then the cooked entry mixed in.
  auto form = [&g](int i, uint64_t* dst) {
    g.step();
    g.start40();
    g.step();
    g.mix20();
    g.step();
    g.mix0();
    g.store(static_cast<uint64_t>(korurand::kRngCooked[i]), dst);
  };
  for (int i = kLowFirst; i < kLowFirst + 60; ++i) form(i, words + (i - kLowFirst) * stride);
  for (int i = 0; i < 3 * (kHighFirst - kLowFirst - 60); ++i) g.step();
  for (int i = kHighFirst; i < kHighFirst + 60; ++i)
    form(i, words + (60 + i - kHighFirst) * stride);
}

// Seeds the G::kCount lanes of one group, word j of lane l at words[j * stride + l].
template <class G>
void seedMix(const int64_t* seeds, uint64_t* words) {
  alignas(alignof(G)) int64_t norm[G::kCount];
  for (int l = 0; l < G::kCount; ++l) norm[l] = normalise(seeds[l]);
  G g;
  g.init(norm);
  seedGroup(g, words, G::kCount);
}

// seedMix for M<NV, NS, Fork>, the fork chosen at run time.
template <template <int, int, bool> class M, int NV, int NS>
void seedMixAny(const int64_t* seeds, bool fork, uint64_t* words) {
  if (fork) {
    seedMix<M<NV, NS, true>>(seeds, words);
  } else {
    seedMix<M<NV, NS, false>>(seeds, words);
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
      int64_t y = stepDiv(x[l]);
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

}  // namespace
}  // namespace tarnwick::pow::kernel::lanes::seedloop
