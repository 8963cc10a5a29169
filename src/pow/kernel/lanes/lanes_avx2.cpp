// AVX2 builds of the batched pieces. This file alone is compiled with -mavx2; nothing here runs
// unless haveAvx2() said so, and it calls no inline function shared with other files (their
// out-of-line copies could be the AVX2 ones).
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "pow/kernel/lanes/lanes.h"
#include "pow/kernel/lanes/seed_lanes.h"
#include "pow/logsum.h"

namespace tarnwick::pow::kernel::lanes {

namespace {

// The residue form of the step (see seedStepResidue) on four lanes. AVX2 has no 64-bit
// multiply-high, so trunc(x/6) is out of reach; x rem 6 is not: a byte sum (vpsadbw) gives
// |x| mod 3 up to multiples of 3, and the low half of a 16-bit product by 0x5556 puts the exact
// residue m3 in its top two bits.
//
// D * |r| (D = 0xAAAB << 47) has a zero low half, and its high half depends only on m3 and the
// parity of x: it is looked up in two four-entry tables (even and odd x) with vpermilps, whose
// index is the low two bits of each 32-bit element. Shifting the product left by 18 puts m3 in
// the index bits of the high half and zeros in those of the low half; entry 0 of the even table
// (m3 = 0, r = 0) is zero, and the parity select (on bit 31 of each element) keeps the even
// table's entry for every low half. This spares the multiply, a shift and two logic operations
// of a computed D * |r|: on this processor family the multiplies, the byte sum and the shifts
// share few pipes.
struct StepConsts {
  __m256i k5556 = _mm256_set1_epi64x(0x5556);
  __m256i cLo = _mm256_set1_epi64x(0xA2E7B175);  // A - D mod 2^64, low and high halves
  __m256i cLoHigh = _mm256_set1_epi64x(static_cast<int64_t>(0xA2E7B175ULL << 32));
  __m256i cHiHigh = _mm256_set1_epi64x(static_cast<int64_t>(0xAAAAA875ULL << 32));
  __m256i k2p48 = _mm256_set1_epi64x(int64_t{1} << 48);
  __m256 evenTable;  // entry m3: high half of D * (|x| mod 6) for even x
  __m256 oddTable;   // the same for odd x

  StepConsts() {
    auto entry = [](int m3, int parity) {
      if (m3 > 2) return 0;
      int r6 = 0;  // the residue mod 6 with r6 mod 3 = m3 and r6 mod 2 = parity
      while (r6 % 3 != m3 || r6 % 2 != parity) ++r6;
      return static_cast<int>(
          static_cast<uint32_t>(((uint64_t{0xAAAB} << 47) * static_cast<uint64_t>(r6)) >> 32));
    };
    // Integer entries, moved as bits: vpermilps only selects them.
    auto table = [&entry](int parity) {
      return _mm256_castsi256_ps(_mm256_setr_epi32(entry(0, parity), entry(1, parity),
                                                   entry(2, parity), 0, entry(0, parity),
                                                   entry(1, parity), entry(2, parity), 0));
    };
    evenTable = table(0);
    oddTable = table(1);
  }
};

inline __m256d asDouble(__m256i v) { return _mm256_castsi256_pd(v); }
inline __m256i asInt(__m256d v) { return _mm256_castpd_si256(v); }

inline __m256i stepV(__m256i x, const StepConsts& k) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i neg = _mm256_cmpgt_epi64(zero, x);
  // The byte sum of x against neg is that of x, or of ~x = |x| - 1 when x is negative
  // (|b - 255| = 255 - b).
  const __m256i sum = _mm256_sub_epi64(_mm256_sad_epu8(x, neg), neg);
  const __m256i index = _mm256_slli_epi64(_mm256_mullo_epi16(sum, k.k5556), 18);
  const __m256 even = _mm256_permutevar_ps(k.evenTable, index);
  const __m256 odd = _mm256_permutevar_ps(k.oddTable, index);
  const __m256i term = _mm256_castps_si256(
      _mm256_blendv_ps(even, odd, _mm256_castsi256_ps(_mm256_slli_epi64(x, 63))));
  // (A - D) * x, low 64 bits, from three 32 x 32 products. The two cross products are made
  // in the high halves (a dword multiply against a constant whose low half is zero), which
  // spares the shifts.
  const __m256i xs = _mm256_shuffle_epi32(x, 0xB1);  // halves swapped
  const __m256i prod = _mm256_add_epi64(
      _mm256_mul_epu32(x, k.cLo),
      _mm256_add_epi64(_mm256_mullo_epi32(x, k.cLoHigh), _mm256_mullo_epi32(xs, k.cHiHigh)));
  // The residue has the sign of x: add D * |r| or subtract it.
  const __m256i y = _mm256_add_epi64(prod, _mm256_sub_epi64(_mm256_xor_si256(term, neg), neg));
  // Plus 2^48 when negative (blendv_pd reads only the sign bit of each lane).
  return asInt(_mm256_blendv_pd(asDouble(y), asDouble(_mm256_add_epi64(y, k.k2p48)), asDouble(y)));
}

// NV vector registers of four lanes and NS scalar chains, stepped together: the scalar chains
// use the integer pipes while the vector ones are busy. Lane order: vector lanes first.
template <int NV, int NS, bool Fork>
struct MixLanes {
  static constexpr int kCount = 4 * NV + NS;
  StepConsts k;
  __m256i x[NV];
  __m256i s[NV];
  __m256i u[NV];
  seedloop::ScalarLanes<NS == 0 ? 1 : NS, Fork> sc;

  void init(const int64_t* seeds) {
    for (int r = 0; r < NV; ++r) {
      x[r] = s[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(seeds + 4 * r));
    }
    if constexpr (NS > 0) sc.init(seeds + 4 * NV);
  }
  __attribute__((always_inline)) void step() {
    for (int r = 0; r < NV; ++r) {
      __m256i y = stepV(x[r], k);
      if constexpr (Fork) y = _mm256_xor_si256(y, s[r]);
      x[r] = y;
    }
    if constexpr (NS > 0) sc.step();
  }
  void start40() {
    for (int r = 0; r < NV; ++r) u[r] = _mm256_slli_epi64(x[r], 40);
    if constexpr (NS > 0) sc.start40();
  }
  void mix20() {
    for (int r = 0; r < NV; ++r) u[r] = _mm256_xor_si256(u[r], _mm256_slli_epi64(x[r], 20));
    if constexpr (NS > 0) sc.mix20();
  }
  void mix0() {
    for (int r = 0; r < NV; ++r) u[r] = _mm256_xor_si256(u[r], x[r]);
    if constexpr (NS > 0) sc.mix0();
  }
  void store(uint64_t cooked, uint64_t* dst) {
    const __m256i c = _mm256_set1_epi64x(static_cast<int64_t>(cooked));
    for (int r = 0; r < NV; ++r) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * r), _mm256_xor_si256(u[r], c));
    }
    if constexpr (NS > 0) sc.store(cooked, dst + 4 * NV);
  }
};

template <int NV, int NS>
constexpr auto kSeedMixAny = &seedloop::seedMixAny<MixLanes, NV, NS>;

}  // namespace

// The mix the batch uses: 3 registers (12 lanes) and 4 scalar chains.
void seedRowsAvx2(const int64_t* seeds, bool fork, uint64_t* words) {
  kSeedMixAny<3, 4>(seeds, fork, words);
}

// 6 registers (24 lanes) and 8 scalar chains.
void seedRows32Avx2(const int64_t* seeds, bool fork, uint64_t* words) {
  kSeedMixAny<6, 8>(seeds, fork, words);
}

int rows4Avx2(const uint64_t* words, int stride, double* row, int64_t* seedOut) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i mask = _mm256_set1_epi64x(INT64_MAX);
  const __m256i top2 = _mm256_set1_epi64x(INT64_MAX - 2);
  const __m256i k5556 = _mm256_set1_epi64x(0x5556);
  // 2^52 + v as a double's bits, minus 2^52: v exactly, for small v.
  const __m256i magic = _mm256_set1_epi64x(0x4330000000000000LL);
  const __m256d magicd = _mm256_set1_pd(4503599627370496.0);
  auto load = [words, stride](int j) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + j * stride));
  };
  __m256i reject = zero;
  __m256i a = zero;
  for (int c = 0; c < 30; ++c) {
    const int k = 2 * c;
    a = _mm256_and_si256(_mm256_add_epi64(load(59 - k), load(119 - k)), mask);
    const __m256i b = _mm256_and_si256(_mm256_add_epi64(load(58 - k), load(118 - k)), mask);
    reject = _mm256_or_si256(
        reject, _mm256_or_si256(_mm256_cmpeq_epi64(a, mask), _mm256_cmpgt_epi64(b, top2)));
    // b mod 3 from its byte sum (at most 8 * 255: the residue trick of the step applies).
    const __m256i m3 = _mm256_srli_epi64(_mm256_mullo_epi16(_mm256_sad_epu8(b, zero), k5556), 14);
    const __m256d e = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(m3, magic)), magicd);
    _mm256_storeu_pd(row + 4 * c, e);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(seedOut), a);
  return _mm256_movemask_pd(_mm256_castsi256_pd(reject));
}

SeedRowsFn seedRowsAvx2Mix(int nvec, int nscalar) {
  const int key = nvec * 100 + nscalar;
  switch (key) {
    case 400: return kSeedMixAny<4, 0>;
    case 304: return kSeedMixAny<3, 4>;
    case 208: return kSeedMixAny<2, 8>;
    case 600: return kSeedMixAny<6, 0>;
    case 504: return kSeedMixAny<5, 4>;
    case 408: return kSeedMixAny<4, 8>;
    case 800: return kSeedMixAny<8, 0>;
    case 608: return kSeedMixAny<6, 8>;
    case 704: return kSeedMixAny<7, 4>;
    case 512: return kSeedMixAny<5, 12>;
    default: return nullptr;
  }
}

namespace {

constexpr int N = 30;

inline __m256d absV(__m256d v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }

}  // namespace

// Four matrices, one per lane, through the reference LU: pivot search (ties keep the upper
// row), swap, one reciprocal and a product per multiplier (a division for a subnormal pivot),
// and the trailing update a + (t * b) with t = -multiplier, each operation rounded on its own.
// Lanes differ only in which rows they swap and whether their pivot is zero.
//
// The steps go in pairs (j, j + 1): step j's update is applied at once only to column j + 1,
// which step j + 1's pivot search needs; the rest of the trailing block receives step j's and
// step j + 1's updates in one pass, in that order, so every entry sees the same operations as
// in the reference. Rows swapped at step j + 1 carry their pending update with them (their
// multiplier for step j moves along in column j), which is why that swap starts at column j.
void det4Avx2(double* a, double* out) {
  auto at = [a](int i, int j) { return a + (N * i + j) * kLuWidth; };
  const __m256d smallestNormal = _mm256_set1_pd(std::numeric_limits<double>::min());
  const __m256d zero = _mm256_setzero_pd();
  const __m256d negZero = _mm256_set1_pd(-0.0);
  int piv[N][kLuWidth];

  // Pivot search in column j from row j, and the swap of columns from..29 of rows j and p.
  // Gives the lanes whose pivot is not zero.
  auto pivotAndSwap = [&](int j, int from) {
    __m256d best = absV(_mm256_loadu_pd(at(j, j)));
    __m256i p = _mm256_set1_epi64x(j);
    for (int r = j + 1; r < N; ++r) {
      const __m256d v = absV(_mm256_loadu_pd(at(r, j)));
      const __m256d gt = _mm256_cmp_pd(v, best, _CMP_GT_OQ);
      best = _mm256_blendv_pd(best, v, gt);
      p = _mm256_blendv_epi8(p, _mm256_set1_epi64x(r), _mm256_castpd_si256(gt));
    }
    alignas(32) int64_t pl[kLuWidth];
    _mm256_store_si256(reinterpret_cast<__m256i*>(pl), p);
    // best is the pivot's magnitude: zero exactly when the pivot is zero.
    const __m256d nonzero = _mm256_cmp_pd(best, zero, _CMP_NEQ_OQ);
    for (int l = 0; l < kLuWidth; ++l) piv[j][l] = static_cast<int>(pl[l]);
    // Swaps as whole-vector blends, one pass per distinct pivot row: a scalar store into a lane
    // would stall the vector loads that follow it.
    int todo = _mm256_movemask_pd(nonzero);
    for (int l = 0; l < kLuWidth; ++l) {
      if ((todo >> l & 1) == 0) continue;
      const int r = static_cast<int>(pl[l]);
      int lanes = 0;
      for (int m = l; m < kLuWidth; ++m) {
        if ((todo >> m & 1) != 0 && pl[m] == r) lanes |= 1 << m;
      }
      todo &= ~lanes;
      if (r == j) continue;
      const __m256d sel = _mm256_castsi256_pd(
          _mm256_set_epi64x(-(lanes >> 3 & 1), -(lanes >> 2 & 1), -(lanes >> 1 & 1), -(lanes & 1)));
      for (int k = from; k < N; ++k) {
        const __m256d vj = _mm256_loadu_pd(at(j, k));
        const __m256d vp = _mm256_loadu_pd(at(r, k));
        _mm256_storeu_pd(at(j, k), _mm256_blendv_pd(vj, vp, sel));
        _mm256_storeu_pd(at(r, k), _mm256_blendv_pd(vp, vj, sel));
      }
    }
    return nonzero;
  };

  // The multipliers of column j (rows j + 1..29); a zero pivot leaves its column as it is.
  auto scale = [&](int j, __m256d nonzero) {
    const __m256d d = _mm256_loadu_pd(at(j, j));
    const __m256d normal = _mm256_cmp_pd(absV(d), smallestNormal, _CMP_GE_OQ);
    const __m256d recip = _mm256_div_pd(_mm256_set1_pd(1.0), d);
    const bool anyTiny = (_mm256_movemask_pd(_mm256_andnot_pd(normal, nonzero)) != 0);
    for (int i = j + 1; i < N; ++i) {
      const __m256d e = _mm256_loadu_pd(at(i, j));
      __m256d scaled = _mm256_mul_pd(e, recip);
      if (anyTiny) scaled = _mm256_blendv_pd(_mm256_div_pd(e, d), scaled, normal);
      _mm256_storeu_pd(at(i, j), _mm256_blendv_pd(e, scaled, nonzero));
    }
  };
  auto update = [](double* dst, __m256d t, const double* src) {
    _mm256_storeu_pd(dst,
                     _mm256_add_pd(_mm256_loadu_pd(dst), _mm256_mul_pd(t, _mm256_loadu_pd(src))));
  };
  auto tOf = [&](int i, int j) { return _mm256_xor_pd(_mm256_loadu_pd(at(i, j)), negZero); };

  for (int j = 0; j < N; j += 2) {
    const int j1 = j + 1;  // N is even: every step has its partner
    scale(j, pivotAndSwap(j, j));
    // Step j on column j1 only.
    for (int i = j1; i < N; ++i) update(at(i, j1), tOf(i, j), at(j, j1));
    const __m256d nonzero1 = pivotAndSwap(j1, j);
    // Step j on the rest of row j1, now that row j1 is the one staying there.
    const __m256d tj1 = tOf(j1, j);
    for (int k = j1 + 1; k < N; ++k) update(at(j1, k), tj1, at(j, k));
    if (j1 == N - 1) break;
    scale(j1, nonzero1);
    // Steps j and j1 on the trailing block, two rows per pass sharing the loads of rows j, j1.
    const double* rj = at(j, 0);
    const double* rj1 = at(j1, 0);
    int i = j1 + 1;
    for (; i < N; i += 2) {
      const bool two = i + 1 < N;
      const __m256d s0 = tOf(i, j), u0 = tOf(i, j1);
      const __m256d s1 = two ? tOf(i + 1, j) : zero, u1 = two ? tOf(i + 1, j1) : zero;
      double* r0 = at(i, 0);
      double* r1 = at(two ? i + 1 : i, 0);
      for (int k = j1 + 1; k < N; ++k) {
        const __m256d b = _mm256_loadu_pd(rj + k * kLuWidth);
        const __m256d c = _mm256_loadu_pd(rj1 + k * kLuWidth);
        __m256d v0 = _mm256_loadu_pd(r0 + k * kLuWidth);
        v0 = _mm256_add_pd(v0, _mm256_mul_pd(s0, b));
        v0 = _mm256_add_pd(v0, _mm256_mul_pd(u0, c));
        _mm256_storeu_pd(r0 + k * kLuWidth, v0);
        if (two) {
          __m256d v1 = _mm256_loadu_pd(r1 + k * kLuWidth);
          v1 = _mm256_add_pd(v1, _mm256_mul_pd(s1, b));
          v1 = _mm256_add_pd(v1, _mm256_mul_pd(u1, c));
          _mm256_storeu_pd(r1 + k * kLuWidth, v1);
        }
      }
    }
  }
  for (int l = 0; l < kLuWidth; ++l) {
    double sign = 1.0;
    double x[N];
    for (int i = 0; i < N; ++i) {
      const double dii = at(i, i)[l];
      if (dii < 0.0) sign = -sign;
      if (piv[i][l] != i) sign = -sign;
      x[i] = std::log(std::fabs(dii));
    }
    out[l] = SumLogsExp(x, sign);
  }
}

}  // namespace tarnwick::pow::kernel::lanes
