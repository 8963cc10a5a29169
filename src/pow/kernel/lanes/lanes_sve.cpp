// The SVE build of the seeding, for 256-bit vectors: four 64-bit lanes per register beside
// scalar chains. This file alone is compiled with SVE enabled; nothing here runs unless
// haveSve256() said so, and it calls no inline function shared with other files (their
// out-of-line copies could be the SVE ones).
//
// SVE, unlike NEON or AVX2, multiplies 64-bit lanes, high half included, so each lane runs the
// division form of the step exactly as a scalar chain does.
#include <arm_sve.h>

#include <cstdint>

#include "pow/kernel/lanes/lanes.h"
#include "pow/kernel/lanes/seed_lanes.h"

namespace tarnwick::pow::kernel::lanes {

namespace {

typedef svint64_t Vec __attribute__((arm_sve_vector_bits(256)));
static_assert(sizeof(Vec) == 4 * sizeof(int64_t));

// seedStepDiv (see lanes.h) on four lanes: trunc(x/6) is the high half of x * M, plus one
// for negative x (M = ceil(2^64 / 6)); the correction adds 2^48 under a predicate.
inline Vec stepV(Vec x) {
  constexpr int64_t A = 44485709377909LL;
  constexpr int64_t M = 0x2AAAAAAAAAAAAAABLL;
  const svbool_t all = svptrue_b64();
  const Vec h = svmulh_n_s64_x(all, x, M);
  const Vec q = svsub_s64_x(all, h, svasr_n_s64_x(all, x, 63));
  const Vec y = svsub_s64_x(all, svmul_n_s64_x(all, x, A), svlsl_n_s64_x(all, q, 48));
  return svadd_n_s64_m(svcmplt_n_s64(all, y, 0), y, int64_t{1} << 48);
}

// NV registers of four lanes and NS scalar chains, stepped together. Lane order: vector lanes
// first.
template <int NV, int NS, bool Fork>
struct MixLanes {
  static constexpr int kCount = 4 * NV + NS;
  Vec x[NV];
  Vec s[NV];
  Vec u[NV];
  seedloop::ScalarLanes<NS == 0 ? 1 : NS, Fork> sc;

  void init(const int64_t* seeds) {
    for (int r = 0; r < NV; ++r) x[r] = s[r] = svld1_s64(svptrue_b64(), seeds + 4 * r);
    if constexpr (NS > 0) sc.init(seeds + 4 * NV);
  }
  __attribute__((always_inline)) void step() {
    for (int r = 0; r < NV; ++r) {
      Vec y = stepV(x[r]);
      if constexpr (Fork) y = sveor_s64_x(svptrue_b64(), y, s[r]);
      x[r] = y;
    }
    if constexpr (NS > 0) sc.step();
  }
  void start40() {
    for (int r = 0; r < NV; ++r) u[r] = svlsl_n_s64_x(svptrue_b64(), x[r], 40);
    if constexpr (NS > 0) sc.start40();
  }
  void mix20() {
    for (int r = 0; r < NV; ++r)
      u[r] = sveor_s64_x(svptrue_b64(), u[r], svlsl_n_s64_x(svptrue_b64(), x[r], 20));
    if constexpr (NS > 0) sc.mix20();
  }
  void mix0() {
    for (int r = 0; r < NV; ++r) u[r] = sveor_s64_x(svptrue_b64(), u[r], x[r]);
    if constexpr (NS > 0) sc.mix0();
  }
  void store(uint64_t cooked, uint64_t* dst) {
    for (int r = 0; r < NV; ++r) {
      const Vec w = sveor_n_s64_x(svptrue_b64(), u[r], static_cast<int64_t>(cooked));
      svst1_s64(svptrue_b64(), reinterpret_cast<int64_t*>(dst + 4 * r), w);
    }
    if constexpr (NS > 0) sc.store(cooked, dst + 4 * NV);
  }
};

template <int NV, int NS>
constexpr auto kSeedMixAny = &seedloop::seedMixAny<MixLanes, NV, NS>;

// Registers in the batch's builds; the other lanes are scalar chains (see the cycle estimates
// in the README).
constexpr int kRegs16 = 2;
constexpr int kRegs32 = 4;

}  // namespace

void seedRowsSve(const int64_t* seeds, bool fork, uint64_t* words) {
  kSeedMixAny<kRegs16, 16 - 4 * kRegs16>(seeds, fork, words);
}

void seedRows32Sve(const int64_t* seeds, bool fork, uint64_t* words) {
  kSeedMixAny<kRegs32, 32 - 4 * kRegs32>(seeds, fork, words);
}

SeedRowsFn seedRowsSveMix(int nvec, int nscalar) {
  switch (nvec * 100 + nscalar) {
    case 400: return kSeedMixAny<4, 0>;
    case 304: return kSeedMixAny<3, 4>;
    case 208: return kSeedMixAny<2, 8>;
    case 800: return kSeedMixAny<8, 0>;
    case 608: return kSeedMixAny<6, 8>;
    case 704: return kSeedMixAny<7, 4>;
    case 416: return kSeedMixAny<4, 16>;
    default: return nullptr;
  }
}

}  // namespace tarnwick::pow::kernel::lanes
