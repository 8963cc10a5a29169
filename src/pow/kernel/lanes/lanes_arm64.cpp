// The arm64 build of the seeding: NEON registers of two lanes beside scalar chains, stepped
// together, as the AVX2 build mixes its registers with scalar chains; or scalar chains alone,
// for cores whose integer multiply pipes are wide enough to be the faster way. NEON has no 64-bit
// lane multiply, so its lanes take the residue form of the step (one product, made of 32-bit ones);
// the scalar chains take the division form, whose multiply and multiply-high run on the integer
// multiply pipes while the vector pipes are busy. NEON is in every arm64 processor; the draws and
// the LU are the portable ones.
#include <arm_neon.h>

#include <cstdint>

#include "pow/kernel/lanes/lanes.h"
#include "pow/kernel/lanes/seed_lanes.h"

namespace tarnwick::pow::kernel::lanes {

namespace {

// The residue form (see seedStepResidue) on two lanes. The byte sum of x against neg is an
// absolute byte difference summed pairwise up to 64 bits; the low 16 bits of its product by
// 0x5556 hold |x| mod 3 in their top two bits, and the other 16-bit parts of the lane are zero,
// so a 64-bit shift by 14 leaves exactly that residue. C * x mod 2^64 comes from the low
// halves' 32 x 32 -> 64 product and the two cross products, made in the high halves by 32-bit
// multiplies against constants whose low half is zero.
struct StepConsts {
  uint32x4_t cHighLo = vreinterpretq_u32_u64(vdupq_n_u64(uint64_t{0xA2E7B175} << 32));
  uint32x4_t cHighHi = vreinterpretq_u32_u64(vdupq_n_u64(uint64_t{0xAAAAA875} << 32));
  uint32x2_t cLo = vdup_n_u32(0xA2E7B175);  // A - D mod 2^64, low half
  uint16x8_t k5556 = vdupq_n_u16(0x5556);
  uint32x4_t kAAAB = vreinterpretq_u32_u64(vdupq_n_u64(0xAAAB));
  uint64x2_t one = vdupq_n_u64(1);
  uint64x2_t k2p48 = vdupq_n_u64(uint64_t{1} << 48);
};

inline uint64x2_t stepV(uint64x2_t x, const StepConsts& k) {
  const uint64x2_t neg = vcltzq_s64(vreinterpretq_s64_u64(x));
  const uint8x16_t diff = vabdq_u8(vreinterpretq_u8_u64(x), vreinterpretq_u8_u64(neg));
  const uint64x2_t sum = vsubq_u64(vpaddlq_u32(vpaddlq_u16(vpaddlq_u8(diff))), neg);
  const uint64x2_t m3 =
      vshrq_n_u64(vreinterpretq_u64_u16(vmulq_u16(vreinterpretq_u16_u64(sum), k.k5556)), 14);
  const uint64x2_t t = vandq_u64(veorq_u64(m3, x), k.one);  // |x| mod 6 = m3 + 3t
  const uint64x2_t r6 =
      vaddq_u64(vreinterpretq_u64_u32(vmulq_u32(vreinterpretq_u32_u64(m3), k.kAAAB)), t);
  const uint64x2_t term = vsubq_u64(veorq_u64(vshlq_n_u64(r6, 47), neg), neg);  // D * r
  const uint32x4_t x32 = vreinterpretq_u32_u64(x);
  const uint32x4_t cross = vmlaq_u32(vmulq_u32(x32, k.cHighLo), vrev64q_u32(x32), k.cHighHi);
  const uint64x2_t prod = vaddq_u64(vmull_u32(vmovn_u64(x), k.cLo), vreinterpretq_u64_u32(cross));
  const uint64x2_t y = vaddq_u64(prod, term);
  // Plus 2^48 when negative.
  return vaddq_u64(y, vandq_u64(vcltzq_s64(vreinterpretq_s64_u64(y)), k.k2p48));
}

// NV registers of two lanes and NS scalar chains. Lane order: vector lanes first.
template <int NV, int NS, bool Fork>
struct MixLanes {
  static constexpr int kCount = 2 * NV + NS;
  StepConsts k;
  uint64x2_t x[NV == 0 ? 1 : NV];
  uint64x2_t s[NV == 0 ? 1 : NV];
  uint64x2_t u[NV == 0 ? 1 : NV];
  seedloop::ScalarLanes<NS == 0 ? 1 : NS, Fork> sc;

  void init(const int64_t* seeds) {
    for (int r = 0; r < NV; ++r) x[r] = s[r] = vreinterpretq_u64_s64(vld1q_s64(seeds + 2 * r));
    if constexpr (NS > 0) sc.init(seeds + 2 * NV);
  }
  __attribute__((always_inline)) void step() {
    for (int r = 0; r < NV; ++r) {
      uint64x2_t y = stepV(x[r], k);
      if constexpr (Fork) y = veorq_u64(y, s[r]);
      x[r] = y;
    }
    if constexpr (NS > 0) sc.step();
  }
  void start40() {
    for (int r = 0; r < NV; ++r) u[r] = vshlq_n_u64(x[r], 40);
    if constexpr (NS > 0) sc.start40();
  }
  void mix20() {
    for (int r = 0; r < NV; ++r) u[r] = veorq_u64(u[r], vshlq_n_u64(x[r], 20));
    if constexpr (NS > 0) sc.mix20();
  }
  void mix0() {
    for (int r = 0; r < NV; ++r) u[r] = veorq_u64(u[r], x[r]);
    if constexpr (NS > 0) sc.mix0();
  }
  void store(uint64_t cooked, uint64_t* dst) {
    const uint64x2_t c = vdupq_n_u64(cooked);
    for (int r = 0; r < NV; ++r) vst1q_u64(dst + 2 * r, veorq_u64(u[r], c));
    if constexpr (NS > 0) sc.store(cooked, dst + 2 * NV);
  }
};

template <int NV, int NS>
constexpr auto kSeedMixAny = &seedloop::seedMixAny<MixLanes, NV, NS>;

// The batch's mixes, in groups of 16 lanes (32 lanes run as two groups): 4 registers and 8
// scalar chains, or 16 scalar chains (see the cycle estimates in the README).
constexpr int kGroup = 16;

template <int L, int Regs, bool Fork>
void seedGroups(const int64_t* seeds, uint64_t* words) {
  static_assert(L % kGroup == 0);
  for (int g = 0; g < L / kGroup; ++g) {
    int64_t norm[kGroup];
    for (int l = 0; l < kGroup; ++l) norm[l] = seedloop::normalise(seeds[g * kGroup + l]);
    MixLanes<Regs, kGroup - 2 * Regs, Fork> m;
    m.init(norm);
    // The group's lanes at their place among all L.
    seedloop::seedGroup(m, words + g * kGroup, L);
  }
}

template <int L, int Regs>
void seedGroupsAny(const int64_t* seeds, bool fork, uint64_t* words) {
  if (fork) {
    seedGroups<L, Regs, true>(seeds, words);
  } else {
    seedGroups<L, Regs, false>(seeds, words);
  }
}

}  // namespace

void seedRowsArm64(const int64_t* seeds, bool fork, uint64_t* words) {
  seedGroupsAny<kLanes, 4>(seeds, fork, words);
}

void seedRows32Arm64(const int64_t* seeds, bool fork, uint64_t* words) {
  seedGroupsAny<kPipeLanes, 4>(seeds, fork, words);
}

void seedRowsArm64Scalar(const int64_t* seeds, bool fork, uint64_t* words) {
  seedGroupsAny<kLanes, 0>(seeds, fork, words);
}

void seedRows32Arm64Scalar(const int64_t* seeds, bool fork, uint64_t* words) {
  seedGroupsAny<kPipeLanes, 0>(seeds, fork, words);
}

SeedRowsFn seedRowsArm64Mix(int nvec, int nscalar) {
  switch (nvec * 100 + nscalar) {
    case 800: return kSeedMixAny<8, 0>;
    case 16: return kSeedMixAny<0, 16>;
    case 212: return kSeedMixAny<2, 12>;
    case 408: return kSeedMixAny<4, 8>;
    case 604: return kSeedMixAny<6, 4>;
    case 416: return kSeedMixAny<4, 16>;
    default: return nullptr;
  }
}

}  // namespace tarnwick::pow::kernel::lanes
