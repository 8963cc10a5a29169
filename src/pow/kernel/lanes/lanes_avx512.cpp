// AVX-512 builds of the batched pieces. This file alone is compiled with the AVX-512 flags (F,
// DQ, VL, BW and VBMI2); nothing here runs unless haveAvx512() said so, and it calls no inline
// function shared with other files (their out-of-line copies could be the AVX-512 ones).
// GCC 12's AVX-512 shift and rotate intrinsics pass _mm512_undefined_epi32() as their unused
// merge source, which its -Wuninitialized and -Wmaybe-uninitialized report at every use (fixed
// in later releases).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstdint>

#include "pow/kernel/lanes/lanes.h"
#include "pow/kernel/lanes/seed_lanes.h"

namespace tarnwick::pow::kernel::lanes {

namespace {

// The residue form of the step (see seedStepResidue) on eight lanes: y = (A - D) * x + D * r,
// plus 2^48 when y is negative, with r = x rem 6 (sign of x) and D = 0xAAAB << 47.
//
// (A - D) * x is one vpmullq. D * r takes one of eleven values, fixed by the sign of x, its
// parity, and x mod 3 read from x's bits as an unsigned word (the byte sum, as 2^8 = 1 mod 3;
// for negative x that word is x + 2^64, one more than x mod 3). One vpermi2q looks it up among
// 16 entries, whose index needs only bits 0..3: the residue in bits 0..1 (the top two bits of
// the low half of the byte sum times 0x5556, exact for sums below 0x6000), the sign in bit 2,
// the parity in bit 3. vpshldw makes that index in one instruction from the product and x
// rotated left by one (sign in bit 0, parity in bit 1).
//
// The correction adds 2^48 where y is negative. With few registers in flight the step's
// latency decides, and it picks between y and y + 2^48 by y's sign (vpsraq, then a bitwise
// select), y + 2^48 being formed as ((A - D) * x + 2^48) + D * r off the critical path: on Zen 5
// the mask registers' round trip (vpmovq2m, then a masked add) takes about 7 cycles, against 4.
// With many registers the number of instructions decides, and the masked add (two in place of
// four) does better (MaskFix).
struct StepConsts {
  __m512i zero = _mm512_setzero_si512();
  __m512i k5556 = _mm512_set1_epi64(0x5556);
  __m512i c = _mm512_set1_epi64(static_cast<int64_t>(0xAAAAA875A2E7B175ULL));  // A - D mod 2^64
  __m512i k2p48 = _mm512_set1_epi64(int64_t{1} << 48);
  __m512i tableLo;  // entries 0..7 of D * r by index
  __m512i tableHi;  // entries 8..15

  StepConsts() {
    // Entry residue + 4 * sign + 8 * parity: the r in -5..5 with that sign and parity whose
    // unsigned 64-bit word has that residue mod 3 (3 = no such r; never looked up).
    auto entry = [](int e) {
      const int residue = e & 3, sign = e >> 2 & 1, parity = e >> 3 & 1;
      for (int r = sign != 0 ? -5 : 0; r <= (sign != 0 ? 0 : 5); ++r) {
        const int mod3 = ((r % 3) + 3 + sign) % 3;
        if (mod3 == residue && (r & 1) == parity)
          return static_cast<int64_t>((uint64_t{0xAAAB} << 47) * static_cast<uint64_t>(int64_t{r}));
      }
      return int64_t{0};
    };
    alignas(64) int64_t t[16];
    for (int e = 0; e < 16; ++e) t[e] = entry(e);
    tableLo = _mm512_load_si512(t);
    tableHi = _mm512_load_si512(t + 8);
  }
};

template <bool Fork, bool MaskFix>
__attribute__((always_inline)) inline __m512i stepV(__m512i x, __m512i s, const StepConsts& k) {
  const __m512i m = _mm512_mullo_epi16(_mm512_sad_epu8(x, k.zero), k.k5556);
  const __m512i index = _mm512_shldi_epi16(_mm512_rol_epi64(x, 1), m, 2);
  const __m512i term = _mm512_permutex2var_epi64(k.tableLo, index, k.tableHi);
  const __m512i prod = _mm512_mullo_epi64(x, k.c);
  __m512i out;
  if constexpr (MaskFix) {
    const __m512i y = _mm512_add_epi64(prod, term);
    out = _mm512_mask_add_epi64(y, _mm512_movepi64_mask(y), y, k.k2p48);
  } else {
    __m512i prodUp = _mm512_add_epi64(prod, k.k2p48);
    // Keeps the compiler from reassociating (prod + 2^48) + term into (term + 2^48) + prod,
    // which puts a second add on the critical path.
    __asm__("" : "+v"(prodUp));
    const __m512i y = _mm512_add_epi64(prod, term);
    const __m512i yUp = _mm512_add_epi64(prodUp, term);
    // negative ? yUp : y, bit by bit.
    out = _mm512_ternarylogic_epi64(_mm512_srai_epi64(y, 63), yUp, y, 0xCA);
  }
  if constexpr (Fork) out = _mm512_xor_si512(out, s);
  return out;
}

// NV registers of eight lanes and NS scalar chains, stepped together (lane order: vector lanes
// first).
template <int NV, int NS, bool Fork, bool MaskFix>
struct MixLanes {
  static constexpr int kCount = 8 * NV + NS;
  StepConsts k;
  __m512i x[NV];
  __m512i s[NV];
  __m512i u[NV];
  seedloop::ScalarLanes<NS == 0 ? 1 : NS, Fork> sc;

  void init(const int64_t* seeds) {
    for (int r = 0; r < NV; ++r) x[r] = s[r] = _mm512_loadu_si512(seeds + 8 * r);
    if constexpr (NS > 0) sc.init(seeds + 8 * NV);
  }
  __attribute__((always_inline)) void step() {
    for (int r = 0; r < NV; ++r) x[r] = stepV<Fork, MaskFix>(x[r], s[r], k);
    if constexpr (NS > 0) sc.step();
  }
  void start40() {
    for (int r = 0; r < NV; ++r) u[r] = _mm512_slli_epi64(x[r], 40);
    if constexpr (NS > 0) sc.start40();
  }
  void mix20() {
    for (int r = 0; r < NV; ++r) u[r] = _mm512_xor_si512(u[r], _mm512_slli_epi64(x[r], 20));
    if constexpr (NS > 0) sc.mix20();
  }
  void mix0() {
    for (int r = 0; r < NV; ++r) u[r] = _mm512_xor_si512(u[r], x[r]);
    if constexpr (NS > 0) sc.mix0();
  }
  void store(uint64_t cooked, uint64_t* dst) {
    const __m512i c = _mm512_set1_epi64(static_cast<int64_t>(cooked));
    for (int r = 0; r < NV; ++r) _mm512_storeu_si512(dst + 8 * r, _mm512_xor_si512(u[r], c));
    if constexpr (NS > 0) sc.store(cooked, dst + 8 * NV);
  }
};

template <int NV, int NS, bool MaskFix>
void seedMixAny(const int64_t* seeds, bool fork, uint64_t* words) {
  if (fork) {
    seedloop::seedMix<MixLanes<NV, NS, true, MaskFix>>(seeds, words);
  } else {
    seedloop::seedMix<MixLanes<NV, NS, false, MaskFix>>(seeds, words);
  }
}

}  // namespace

// The mixes Batch uses, by lane count (one to six batches of 16 in flight), each the fastest of
// BM_SeedLanesAvx512 for its count on Zen 5: from 32 to 80 lanes registers alone (scalar chains
// beside them gain nothing or lose), the masked add from 80 on, and at 96 lanes, where the
// vector pipes are full, 8 scalar chains beside 11 registers.
void seedRowsAvx512(const int64_t* seeds, bool fork, uint64_t* words) {
  seedMixAny<1, 8, false>(seeds, fork, words);
}

void seedRows32Avx512(const int64_t* seeds, bool fork, uint64_t* words) {
  seedMixAny<4, 0, false>(seeds, fork, words);
}

void seedRows48Avx512(const int64_t* seeds, bool fork, uint64_t* words) {
  seedMixAny<6, 0, false>(seeds, fork, words);
}

void seedRows64Avx512(const int64_t* seeds, bool fork, uint64_t* words) {
  seedMixAny<8, 0, false>(seeds, fork, words);
}

void seedRows80Avx512(const int64_t* seeds, bool fork, uint64_t* words) {
  seedMixAny<10, 0, true>(seeds, fork, words);
}

void seedRows96Avx512(const int64_t* seeds, bool fork, uint64_t* words) {
  seedMixAny<11, 8, true>(seeds, fork, words);
}

void seedStepAvx512(const int64_t* x, int64_t* out) {
  const StepConsts k;
  const __m512i v = _mm512_loadu_si512(x);
  _mm512_storeu_si512(out, stepV<false, false>(v, _mm512_setzero_si512(), k));
  _mm512_storeu_si512(out + 8, stepV<false, true>(v, _mm512_setzero_si512(), k));
}

SeedRowsFn seedRowsAvx512Mix(int nvec, int nscalar, bool maskFix) {
  const int key = nvec * 100 + nscalar;
  if (maskFix) {
    switch (key) {
      case 400: return seedMixAny<4, 0, true>;
      case 600: return seedMixAny<6, 0, true>;
      case 800: return seedMixAny<8, 0, true>;
      case 1000: return seedMixAny<10, 0, true>;
      case 908: return seedMixAny<9, 8, true>;
      case 816: return seedMixAny<8, 16, true>;
      case 1200: return seedMixAny<12, 0, true>;
      case 1108: return seedMixAny<11, 8, true>;
      default: return nullptr;
    }
  }
  switch (key) {
    case 200: return seedMixAny<2, 0, false>;
    case 108: return seedMixAny<1, 8, false>;
    case 400: return seedMixAny<4, 0, false>;
    case 308: return seedMixAny<3, 8, false>;
    case 600: return seedMixAny<6, 0, false>;
    case 508: return seedMixAny<5, 8, false>;
    case 800: return seedMixAny<8, 0, false>;
    case 708: return seedMixAny<7, 8, false>;
    case 1000: return seedMixAny<10, 0, false>;
    case 908: return seedMixAny<9, 8, false>;
    default: return nullptr;
  }
}

}  // namespace tarnwick::pow::kernel::lanes
