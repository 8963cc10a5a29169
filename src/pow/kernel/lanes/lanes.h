// The pieces of the batched kernel: exact rewrites of the seeding step, the seeding of many
// generator rows in lock-step (only the state words a row's draws read are formed), the draws
// of a row from those words, and the LU determinant of four matrices at once. Each piece is
// tested against the literal reference on its own.
//
// The kernel's inside: included by its own files (batch.cpp and one lanes_*.cpp per
// instruction set), its tests and its benchmarks only. The rest of the tree sees kernel.h and
// check.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "consensus/korurand/korurand.h"
#include "pow/kernel/lanes/shape.h"

namespace tarnwick::pow::kernel::lanes {

// seedrand(x) = A*x - (trunc(x/6) << 48), plus 2^48 when negative, in wrapping signed 64-bit
// arithmetic: the two products of the literal step fold into one (B = 2^48 - 6A).
inline int64_t seedStepDiv(int64_t x) {
  constexpr uint64_t A = 44485709377909ULL;
  const uint64_t q = static_cast<uint64_t>(x / 6);
  uint64_t y = A * static_cast<uint64_t>(x) - (q << 48);
  y += (0 - (y >> 63)) & (uint64_t{1} << 48);
  return static_cast<int64_t>(y);
}

// The same step as (A - D)*x + D*r, plus 2^48 when negative, with r = x rem 6 (sign of x) and
// D = 0xAAAB << 47: only trunc(x/6) mod 2^16 enters the first form, and 3 * 0xAAAB = 1 mod
// 2^16 makes it a function of r. r comes from a byte sum (2^8 = 1 mod 3) and bit 0, the way
// the vector kernel computes it.
inline int64_t seedStepResidue(int64_t x) {
  constexpr uint64_t C = 0xAAAAA875A2E7B175ULL;  // A - D mod 2^64
  const uint64_t neg = 0 - (static_cast<uint64_t>(x) >> 63);
  // The byte sum of x against neg's bytes: that of x, or of ~x = |x| - 1 for negative x.
  uint64_t s = 0;
  for (int b = 0; b < 8; ++b) {
    const int64_t d = static_cast<int64_t>((static_cast<uint64_t>(x) >> (8 * b)) & 0xFF) -
                      static_cast<int64_t>(neg & 0xFF);
    s += static_cast<uint64_t>(d < 0 ? -d : d);
  }
  s -= neg;                                                // s = |x| mod 3, up to multiples of 3
  const uint64_t m3 = ((s * 0x5556) & 0xFFFF) >> 14;       // exact |x| mod 3 for s < 0x6000
  const uint64_t t = (m3 ^ static_cast<uint64_t>(x)) & 1;  // |x| mod 6 = m3 + 3t
  uint64_t term = (m3 * 0xAAAB + t) << 47;                 // D * (|x| mod 6)
  term = (term ^ neg) - neg;                               // D * r
  uint64_t y = C * static_cast<uint64_t>(x) + term;
  y += (0 - (y >> 63)) & (uint64_t{1} << 48);
  return static_cast<int64_t>(y);
}

// Seeds kLanes generator rows: lane l as Seed(seeds[l]), or Seed_BrambleFork(seeds[l]) when
// fork is set, and writes its 120 read words as words[j * kLanes + l] (j as for kRowWords).
// Each implementation is bit-identical to korurand's seeding.
void seedRowsPortable(const int64_t* seeds, bool fork, uint64_t* words);
// The same for kPipeLanes lanes, words[j * kPipeLanes + l].
void seedRows32Portable(const int64_t* seeds, bool fork, uint64_t* words);

#if defined(__x86_64__)
// Needs AVX2 (see haveAvx2).
void seedRowsAvx2(const int64_t* seeds, bool fork, uint64_t* words);
void seedRows32Avx2(const int64_t* seeds, bool fork, uint64_t* words);

// Same, for the lane counts and register mixes the benchmarks compare: nvec vector registers
// of 4 lanes and nscalar scalar chains, lanes = 4 * nvec + nscalar, words[j * lanes + l].
// Returns null for a mix that is not built. Needs AVX2.
SeedRowsFn seedRowsAvx2Mix(int nvec, int nscalar);

// True when the processor runs AVX2 code.
bool haveAvx2();

// Needs AVX-512 (see haveAvx512): eight lanes per register. Batch keeps up to six batches in
// flight on this build: the seedings of 48 to 96 lanes write words[j * lanes + l].
void seedRowsAvx512(const int64_t* seeds, bool fork, uint64_t* words);
void seedRows32Avx512(const int64_t* seeds, bool fork, uint64_t* words);
void seedRows48Avx512(const int64_t* seeds, bool fork, uint64_t* words);
void seedRows64Avx512(const int64_t* seeds, bool fork, uint64_t* words);
void seedRows80Avx512(const int64_t* seeds, bool fork, uint64_t* words);
void seedRows96Avx512(const int64_t* seeds, bool fork, uint64_t* words);

// Same, for the register mixes the benchmarks compare: nvec registers of 8 lanes and nscalar
// scalar chains, words[j * (8 * nvec + nscalar) + l], with either form of the step's final
// correction (maskFix: a masked add; else a select by the sign); null for a mix not built.
SeedRowsFn seedRowsAvx512Mix(int nvec, int nscalar, bool maskFix);
// out[l] and out[8 + l] = seedrand(x[l]) for l < 8, by the step those seedings run with either
// form of its correction. Needs AVX-512.
void seedStepAvx512(const int64_t* x, int64_t* out);

// True when the processor runs the AVX-512 build: it has AVX2 and AVX-512 F, DQ, VL, BW and
// VBMI2, and the system saves the registers (avx512Enabled on the processor's own CPUID and
// XCR0).
bool haveAvx512();
// The decision itself: the extensions (features), OSXSAVE, and an XCR0 that saves the SSE,
// AVX, mask and both ZMM state components (bits 1, 2, 5, 6 and 7).
bool avx512Enabled(bool features, bool osxsave, uint64_t xcr0);
#endif

#if defined(__aarch64__)
// Any arm64 processor: NEON registers of two lanes beside scalar chains (for cores with one
// slow integer multiply pipe, such as Neoverse N1)...
void seedRowsArm64(const int64_t* seeds, bool fork, uint64_t* words);
void seedRows32Arm64(const int64_t* seeds, bool fork, uint64_t* words);
// ... or scalar chains alone (for cores with two or more, such as Neoverse N2, V1 and V2).
void seedRowsArm64Scalar(const int64_t* seeds, bool fork, uint64_t* words);
void seedRows32Arm64Scalar(const int64_t* seeds, bool fork, uint64_t* words);

// Same, for the register mixes the benchmarks compare: nvec NEON registers of 2 lanes and
// nscalar scalar chains, words[j * (2 * nvec + nscalar) + l]; null for a mix not built.
SeedRowsFn seedRowsArm64Mix(int nvec, int nscalar);

// Needs 256-bit SVE (see haveSve256): four lanes per vector register beside scalar chains.
void seedRowsSve(const int64_t* seeds, bool fork, uint64_t* words);
void seedRows32Sve(const int64_t* seeds, bool fork, uint64_t* words);

// Same, for the register mixes the benchmarks compare: nvec SVE registers of 4 lanes and
// nscalar scalar chains, words[j * (4 * nvec + nscalar) + l]; null for a mix not built.
SeedRowsFn seedRowsSveMix(int nvec, int nscalar);

// True when the processor runs SVE code (at any vector length).
bool haveSve();
// True when the processor runs SVE code and this process's vector length is 256 bits.
bool haveSve256();
#endif

// The row of draws from one lane's read words (word j at words[j * stride]): entries 0.0, 1.0
// or 2.0 written to row[c * rowStride] for columns c = 0..29, and the row's last seed draw in
// *seedOut. Returns false when a draw would be rejected and redrawn: the row then needs the
// full state (rowFromSource), and what was written to row is to be overwritten.
bool rowFromWords(const uint64_t* words, int stride, double* row, int rowStride, int64_t* seedOut);

// rowFromWords for the four lanes words[0..3] (each with the given stride between its words):
// entry c of lane q goes to row[c * 4 + q], lane q's last seed draw to seedOut[q]. Returns a
// mask with bit q set for each lane that needs the full state; those lanes' outputs are to be
// overwritten.
int rows4Portable(const uint64_t* words, int stride, double* row, int64_t* seedOut);
#if defined(__x86_64__)
int rows4Avx2(const uint64_t* words, int stride, double* row, int64_t* seedOut);
#endif

// The row of draws of a seeded source, exactly as the reference draws it (rejections
// included). The source is advanced.
void rowFromSource(korurand::rngSource& src, double* row, int rowStride, int64_t* seedOut);

// Determinants of kLuWidth matrices stored lane-interleaved: entry (i, j) of matrix l at
// a[(30 * i + j) * kLuWidth + l]. The same operations in the same order as the reference LU,
// sign, logarithms and sum. a is overwritten.
void det4Portable(double* a, double* out);
#if defined(__x86_64__)
// Needs AVX2.
void det4Avx2(double* a, double* out);
#endif

}  // namespace tarnwick::pow::kernel::lanes
