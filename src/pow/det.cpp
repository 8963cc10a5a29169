#include "pow/det.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "consensus/korurand/korurand.h"

namespace tarnwick::pow {

namespace {

constexpr int N = kMatrixDim;

// The hash as four big-endian 64-bit words, first byte most significant.
std::array<uint64_t, 4> hashWords(const common::Hash& hash) {
  std::array<uint64_t, 4> w{};
  for (int i = 0; i < 4; ++i) {
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | hash.b[8 * i + k];
    w[i] = v;
  }
  return w;
}

}  // namespace

void GenMatrix(const common::Hash& hash, uint64_t height, double* m) {
  const std::array<uint64_t, 4> w = hashWords(hash);
  const bool fork = height >= brambleForkHeight;
  uint64_t s = 0;
  for (int i = 0; i < N; ++i) {
    s ^= w[i % 4];
    korurand::rngSource src = fork ? korurand::NewSource_BrambleFork(static_cast<int64_t>(s))
                                   : korurand::NewSource(static_cast<int64_t>(s));
    korurand::RandObj rnd = korurand::NewRandObj(&src);
    for (int j = 0; j < N; ++j) {
      // The first draw of each pair only carries the seed on to the next row; the bound is
      // 2^63 - 1, not 2^63, and that choice is part of the sequence.
      s = static_cast<uint64_t>(rnd.Int63n(std::numeric_limits<int64_t>::max()));
      m[N * i + j] = static_cast<double>(rnd.Int63n(3));
    }
  }
}

void LUFactor(double* a, int piv[kMatrixDim]) {
  const double smallestNormal = std::numeric_limits<double>::min();  // 2^-1022
  for (int j = 0; j < N; ++j) {
    // A later row takes over only when strictly larger, so ties keep the upper row.
    int p = j;
    double best = std::fabs(a[N * j + j]);
    for (int r = j + 1; r < N; ++r) {
      const double v = std::fabs(a[N * r + j]);
      if (v > best) {
        best = v;
        p = r;
      }
    }
    piv[j] = p;

    // A zero pivot means the column is zero from row j down: nothing to swap or scale, and the
    // zero on the diagonal makes the determinant zero.
    if (a[N * p + j] != 0.0) {
      if (p != j) {
        for (int k = 0; k < N; ++k) std::swap(a[N * j + k], a[N * p + k]);
      }
      if (j < N - 1) {
        const double d = a[N * j + j];
        if (std::fabs(d) >= smallestNormal) {
          // One rounded reciprocal and a product per entry: not the same bits as a division.
          const double r = 1.0 / d;
          for (int i = j + 1; i < N; ++i) a[N * i + j] *= r;
        } else {
          // The reciprocal of a subnormal may overflow, so divide instead.
          for (int i = j + 1; i < N; ++i) a[N * i + j] /= d;
        }
      }
    }

    if (j < N - 1) {
      for (int i = j + 1; i < N; ++i) {
        const double t = -a[N * i + j];
        for (int k = j + 1; k < N; ++k) {
          const double prod = t * a[N * j + k];
          a[N * i + k] = a[N * i + k] + prod;
        }
      }
    }
  }
}

double SumLogsExp(const double* x, double sign) {
  // The logarithms are summed in two lanes, even and odd indices, in this exact order:
  // floating-point addition is not associative and the order is part of the result.
  double e0 = (x[0] + x[8]) + x[16];
  double e1 = (x[2] + x[10]) + x[18];
  double e2 = (x[4] + x[12]) + x[20];
  double e3 = (x[6] + x[14]) + x[22];
  double o0 = (x[1] + x[9]) + x[17];
  double o1 = (x[3] + x[11]) + x[19];
  double o2 = (x[5] + x[13]) + x[21];
  double o3 = (x[7] + x[15]) + x[23];
  e0 = e0 + e3;
  e1 = e1 + e2;
  o0 = o0 + o3;
  o1 = o1 + o2;
  e0 = e0 + x[24];
  e1 = e1 + x[26];
  o0 = o0 + x[25];
  o1 = o1 + x[27];
  e0 = e0 + e1;
  o0 = o0 + o1;
  e0 = e0 + x[28];
  o0 = o0 + x[29];
  const double S = e0 + o0;

  return std::exp(S) * sign;
}

double DetOfMatrix(const double* m) {
  std::array<double, kMatrixSize> a;
  for (std::size_t i = 0; i < kMatrixSize; ++i) a[i] = m[i];
  int piv[N];
  LUFactor(a.data(), piv);

  double sign = 1.0;
  for (int i = 0; i < N; ++i) {
    if (a[N * i + i] < 0.0) sign = -sign;  // -0 is not below zero
    if (piv[i] != i) sign = -sign;
  }

  std::array<double, N> x;
  for (int i = 0; i < N; ++i) x[i] = std::log(std::fabs(a[N * i + i]));  // log 0 = -inf

  return SumLogsExp(x.data(), sign);
}

double Det(const common::Hash& hash, uint64_t height, double* matrix) {
  std::array<double, kMatrixSize> own;
  double* m = matrix != nullptr ? matrix : own.data();
  GenMatrix(hash, height, m);
  return DetOfMatrix(m);
}

std::pair<common::Hash, double> Check(Header& header, uint64_t nonce, double* matrix) {
  const common::Hash hash = header.HashWithNonce(nonce);
  return {hash, Det(hash, header.Height, matrix)};
}

mpz_class MiningTarget(const mpz_class& difficulty) {
  // Made on first use, thread-safely, and only read afterwards.
  static const mpz_class kMultiplier("3000000000", 10);
  static const mpz_class kMaxDet30x30("2000000000000000000000000000000", 10);
  mpz_class product = difficulty * kMultiplier;
  if (product <= kMaxDet30x30) return product;
  return kMaxDet30x30;
}

bool DetMeets(double value, const mpz_class& target) {
  if (value != value) {  // NaN
    std::fputs("tarnwick: fatal: DetMeets called with a NaN work value\n", stderr);
    std::abort();
  }
  // Every integer lies strictly between the two infinities.
  if (value == std::numeric_limits<double>::infinity()) return true;
  if (value == -std::numeric_limits<double>::infinity()) return false;
  // mpz_cmp_d compares exactly, without rounding either side; -0 compares equal to 0.
  return mpz_cmp_d(target.get_mpz_t(), value) <= 0;
}

bool VerifyBlock(const Header& header) {
  // Hash reads the header with the witness it carries and changes nothing, so no copy is needed.
  const common::Hash hash = header.Hash();
  return DetMeets(Det(hash, header.Height, nullptr), MiningTarget(BigOrZero(header.Difficulty)));
}

}  // namespace tarnwick::pow
