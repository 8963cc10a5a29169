// Portable builds of the batched pieces: plain C++ for any processor.
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__aarch64__)
#include <sys/auxv.h>
#include <sys/prctl.h>
#endif

#include <cmath>
#include <cstdint>
#include <limits>

#include "pow/kernel/lanes/lanes.h"
#include "pow/kernel/lanes/seed_lanes.h"
#include "pow/logsum.h"

namespace tarnwick::pow::kernel::lanes {

namespace {

template <bool Fork, int L>
void seedPortable(const int64_t* seeds, uint64_t* words) {
  int64_t norm[L];
  for (int l = 0; l < L; ++l) norm[l] = seedloop::normalise(seeds[l]);
  // Groups of 8 chains: enough independent work to hide the step's latency.
  constexpr int kGroup = 8;
  for (int g = 0; g < L / kGroup; ++g) {
    seedloop::ScalarLanes<kGroup, Fork> lanes;
    lanes.init(norm + g * kGroup);
    seedloop::seedGroup(lanes, words + g * kGroup, L);
  }
}

constexpr int N = 30;

// See det4Avx2: the same sequence, one lane at a time.
double detOne(double* a, int stride) {
  auto at = [a, stride](int i, int j) -> double& { return a[(N * i + j) * stride]; };
  const double smallestNormal = std::numeric_limits<double>::min();
  int piv[N];
  for (int j = 0; j < N; ++j) {
    int p = j;
    double best = std::fabs(at(j, j));
    for (int r = j + 1; r < N; ++r) {
      const double v = std::fabs(at(r, j));
      if (v > best) {
        best = v;
        p = r;
      }
    }
    piv[j] = p;
    if (at(p, j) != 0.0) {
      // Columns left of j hold multipliers that nothing reads again: only j..29 move.
      if (p != j) {
        for (int k = j; k < N; ++k) {
          const double t = at(j, k);
          at(j, k) = at(p, k);
          at(p, k) = t;
        }
      }
      if (j < N - 1) {
        const double d = at(j, j);
        if (std::fabs(d) >= smallestNormal) {
          const double r = 1.0 / d;
          for (int i = j + 1; i < N; ++i) at(i, j) = at(i, j) * r;
        } else {
          for (int i = j + 1; i < N; ++i) at(i, j) = at(i, j) / d;
        }
      }
    }
    if (j < N - 1) {
      for (int i = j + 1; i < N; ++i) {
        const double t = -at(i, j);
        for (int k = j + 1; k < N; ++k) at(i, k) = at(i, k) + t * at(j, k);
      }
    }
  }
  double sign = 1.0;
  for (int i = 0; i < N; ++i) {
    if (at(i, i) < 0.0) sign = -sign;
    if (piv[i] != i) sign = -sign;
  }
  double x[N];
  for (int i = 0; i < N; ++i) x[i] = std::log(std::fabs(at(i, i)));
  return SumLogsExp(x, sign);
}

}  // namespace

// The feature tests live here, not in the files they guard: they run before anyone knows
// whether that code may run.
#if defined(__x86_64__)
bool haveAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

bool avx512Enabled(bool features, bool osxsave, uint64_t xcr0) {
  constexpr uint64_t kState = (1 << 1) | (1 << 2) | (1 << 5) | (1 << 6) | (1 << 7);
  return features && osxsave && (xcr0 & kState) == kState;
}

bool haveAvx512() {
  __builtin_cpu_init();
  // AVX2 too: the build draws and factors with the AVX2 pieces.
  const bool features =
      __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512f") != 0 &&
      __builtin_cpu_supports("avx512dq") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
      __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vbmi2") != 0;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  const bool osxsave = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_OSXSAVE) != 0;
  uint64_t xcr0 = 0;
  if (osxsave) {
    // xgetbv faults unless the system has set OSXSAVE: read only then.
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    xcr0 = (uint64_t{hi} << 32) | lo;
  }
  return avx512Enabled(features, osxsave, xcr0);
}
#endif

#if defined(__aarch64__)
bool haveSve() { return (getauxval(AT_HWCAP) & HWCAP_SVE) != 0; }

bool haveSve256() {
  if (!haveSve()) return false;
  // The vector length is per thread and inherited; the SVE build is fixed to 32 bytes.
  const int vl = prctl(PR_SVE_GET_VL);
  return vl >= 0 && (vl & PR_SVE_VL_LEN_MASK) == 32;
}
#endif

void seedRowsPortable(const int64_t* seeds, bool fork, uint64_t* words) {
  if (fork) {
    seedPortable<true, kLanes>(seeds, words);
  } else {
    seedPortable<false, kLanes>(seeds, words);
  }
}

void seedRows32Portable(const int64_t* seeds, bool fork, uint64_t* words) {
  if (fork) {
    seedPortable<true, kPipeLanes>(seeds, words);
  } else {
    seedPortable<false, kPipeLanes>(seeds, words);
  }
}

int rows4Portable(const uint64_t* words, int stride, double* row, int64_t* seedOut) {
  int mask = 0;
  for (int q = 0; q < 4; ++q) {
    if (!rowFromWords(words + q, stride, row + q, 4, seedOut + q)) mask |= 1 << q;
  }
  return mask;
}

bool rowFromWords(const uint64_t* words, int stride, double* row, int rowStride, int64_t* seedOut) {
  constexpr uint64_t kMask = 0x7FFFFFFFFFFFFFFFULL;
  // Int63n(2^63 - 1) redraws only the word 2^63 - 1; Int63n(3) redraws 2^63 - 2 and 2^63 - 1.
  // Accepted words are returned as they are (the first) or mod 3 (the second).
  uint64_t reject = 0;
  uint64_t seed = 0;
  for (int c = 0; c < N; ++c) {
    const int k = 2 * c;
    const uint64_t a = (words[(59 - k) * stride] + words[(119 - k) * stride]) & kMask;
    const uint64_t b = (words[(58 - k) * stride] + words[(118 - k) * stride]) & kMask;
    reject |= static_cast<uint64_t>(a == kMask) | static_cast<uint64_t>(b >= kMask - 1);
    seed = a;
    row[c * rowStride] = static_cast<double>(static_cast<int64_t>(b % 3));
  }
  if (reject != 0) return false;
  *seedOut = static_cast<int64_t>(seed);
  return true;
}

void rowFromSource(korurand::rngSource& src, double* row, int rowStride, int64_t* seedOut) {
  korurand::RandObj rnd = korurand::NewRandObj(&src);
  int64_t seed = 0;
  for (int c = 0; c < N; ++c) {
    seed = rnd.Int63n(std::numeric_limits<int64_t>::max());
    row[c * rowStride] = static_cast<double>(rnd.Int63n(3));
  }
  *seedOut = seed;
}

void det4Portable(double* a, double* out) {
  for (int l = 0; l < kLuWidth; ++l) out[l] = detOne(a + l, kLuWidth);
}

}  // namespace tarnwick::pow::kernel::lanes
