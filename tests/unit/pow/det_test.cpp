#include "pow/det.h"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "pow/header.h"
#include "pow/selftest.h"

namespace {

using Matrix = std::array<double, tarnwick::pow::kMatrixSize>;
constexpr int N = tarnwick::pow::kMatrixDim;

tarnwick::common::Hash hashFromWords(const std::array<uint64_t, 4>& w) {
  tarnwick::common::Hash h;
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 8; ++k) h.b[8 * i + k] = static_cast<uint8_t>(w[i] >> (56 - 8 * k));
  }
  return h;
}

// The hash of the embedded real block at its own nonce.
const tarnwick::common::Hash kBlockHash =
    hashFromWords({0x8abde557785f0507, 0x2a47ad7aa6466af0, 0xec4e6cd79964d9f8, 0x609d2f9c5eae0d02});
constexpr uint64_t kBlockHeight = 9262262;
constexpr uint64_t kBlockNonce = 2668359832208710252u;
constexpr double kBlockDet = 2.9027621874804188e16;
constexpr uint64_t kBlockDetBits = 0x4359c81df8a16977;

// The exact determinant of an integer-valued matrix, by fraction-free (Bareiss) elimination.
mpz_class exactDet(const double* m) {
  std::vector<mpz_class> a(tarnwick::pow::kMatrixSize);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<long>(m[i]);
  auto at = [&](int i, int j) -> mpz_class& { return a[N * i + j]; };
  mpz_class prev = 1;
  int sign = 1;
  for (int k = 0; k < N - 1; ++k) {
    if (at(k, k) == 0) {
      int r = k + 1;
      while (r < N && at(r, k) == 0) ++r;
      if (r == N) return 0;
      for (int j = 0; j < N; ++j) std::swap(at(k, j), at(r, j));
      sign = -sign;
    }
    for (int i = k + 1; i < N; ++i) {
      for (int j = k + 1; j < N; ++j) {
        mpz_class v = at(i, j) * at(k, k) - at(i, k) * at(k, j);
        mpz_divexact(v.get_mpz_t(), v.get_mpz_t(), prev.get_mpz_t());
        at(i, j) = v;
      }
    }
    prev = at(k, k);
  }
  return sign * at(N - 1, N - 1);
}

// The next double towards zero from a positive x.
double below(double x) { return std::bit_cast<double>(std::bit_cast<uint64_t>(x) - 1); }

int64_t ulpDistance(double a, double b) {
  return std::bit_cast<int64_t>(a) - std::bit_cast<int64_t>(b);
}

Matrix identity() {
  Matrix m{};
  for (int i = 0; i < N; ++i) m[N * i + i] = 1.0;
  return m;
}

tarnwick::pow::Header blockHeader() {
  tarnwick::errors::Result<tarnwick::pow::Header> h =
      tarnwick::pow::ParseHeader(tarnwick::pow::SelfTestHeader());
  EXPECT_TRUE(h.ok()) << h.error().message();
  return h.value();
}

TEST(GenMatrix, BlockHashGivesKnownMatricesOnBothSidesOfTheFork) {
  struct Case {
    uint64_t height;
    const char* exact;
  };
  // 2979594 is the first height of the second seeding.
  const Case cases[] = {
      {kBlockHeight, "29027621874804063"},
      {tarnwick::pow::brambleForkHeight, "29027621874804063"},
      {tarnwick::pow::brambleForkHeight - 1, "-18592450268310"},
      {0, "-18592450268310"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    Matrix m;
    tarnwick::pow::GenMatrix(kBlockHash, c.height, m.data());
    for (double v : m) ASSERT_TRUE(v == 0.0 || v == 1.0 || v == 2.0) << v;
    const mpz_class exact(c.exact);
    EXPECT_EQ(exactDet(m.data()), exact);
    // The floating-point value agrees with the exact one to rounding error.
    const double d = tarnwick::pow::Det(kBlockHash, c.height, nullptr);
    EXPECT_NEAR(d, exact.get_d(), 1e-12 * std::abs(exact.get_d()));
  }

  Matrix m;
  tarnwick::pow::GenMatrix(kBlockHash, kBlockHeight, m.data());
  const double row0[N] = {0, 0, 2, 1, 0, 2, 1, 1, 2, 1, 0, 0, 2, 1, 0,
                          2, 2, 0, 2, 0, 0, 1, 0, 2, 2, 2, 2, 0, 0, 2};
  for (int j = 0; j < N; ++j) EXPECT_EQ(m[j], row0[j]) << "column " << j;
}

TEST(Det, BlockValueWithinAFewLogarithmRoundingsOfTheKnownResult) {
  // One differently rounded logarithm moves the result by about 32 units in the last place.
  EXPECT_LE(std::abs(ulpDistance(tarnwick::pow::Det(kBlockHash, kBlockHeight, nullptr), kBlockDet)),
            64);
}

TEST(Det, BlockValueBitExact) {
  // The last bits depend on the maths library's log and exp, and glibc picks its exp by
  // whether the processor has fused multiply-add. They are pinned for glibc on x86-64 with FMA.
  bool pinned = false;
#if defined(__GLIBC__) && defined(__x86_64__)
  pinned = __builtin_cpu_supports("fma");
#endif
  if (!pinned) GTEST_SKIP() << "bits pinned only for glibc on x86-64 with FMA";
  const double d = tarnwick::pow::Det(kBlockHash, kBlockHeight, nullptr);
  EXPECT_EQ(std::bit_cast<uint64_t>(d), kBlockDetBits) << d;
}

TEST(Det, LeavesTheGeneratedEntriesInTheCallersMatrix) {
  Matrix expected;
  tarnwick::pow::GenMatrix(kBlockHash, kBlockHeight, expected.data());
  Matrix m;
  m.fill(7.0);
  const double d = tarnwick::pow::Det(kBlockHash, kBlockHeight, m.data());
  EXPECT_EQ(m, expected);
  // Reused for another matrix, every entry is overwritten.
  const double other =
      tarnwick::pow::Det(kBlockHash, tarnwick::pow::brambleForkHeight - 1, m.data());
  Matrix preFork;
  tarnwick::pow::GenMatrix(kBlockHash, tarnwick::pow::brambleForkHeight - 1, preFork.data());
  EXPECT_EQ(m, preFork);
  EXPECT_EQ(std::bit_cast<uint64_t>(other),
            std::bit_cast<uint64_t>(tarnwick::pow::DetOfMatrix(preFork.data())));
  EXPECT_EQ(std::bit_cast<uint64_t>(d),
            std::bit_cast<uint64_t>(tarnwick::pow::DetOfMatrix(expected.data())));
}

TEST(DetOfMatrix, SignOfPivotsAndRowSwaps) {
  struct Case {
    const char* name;
    std::function<void(Matrix&)> edit;
    double expected;
  };
  auto swapRows = [](Matrix& m, int a, int b) {
    for (int k = 0; k < N; ++k) std::swap(m[N * a + k], m[N * b + k]);
  };
  const Case cases[] = {
      {"identity", [](Matrix&) {}, 1.0},
      {"one swap", [&](Matrix& m) { swapRows(m, 0, 29); }, -1.0},
      {"two swaps",
       [&](Matrix& m) {
         swapRows(m, 0, 1);
         swapRows(m, 1, 2);
       },
       1.0},
      {"negative pivot", [](Matrix& m) { m[N * 7 + 7] = -1.0; }, -1.0},
      {"negative pivot and swap",
       [&](Matrix& m) {
         m[N * 7 + 7] = -1.0;
         swapRows(m, 3, 4);
       },
       1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix m = identity();
    c.edit(m);
    const Matrix before = m;
    EXPECT_EQ(tarnwick::pow::DetOfMatrix(m.data()), c.expected);
    EXPECT_EQ(m, before);
  }
}

TEST(DetOfMatrix, ZeroColumnGivesZeroWithoutDividingByThePivot) {
  for (int col : {0, 13, 29}) {
    SCOPED_TRACE(col);
    Matrix m;
    tarnwick::pow::GenMatrix(kBlockHash, kBlockHeight, m.data());
    for (int i = 0; i < N; ++i) m[N * i + col] = 0.0;
    const double d = tarnwick::pow::DetOfMatrix(m.data());
    EXPECT_EQ(d, 0.0);  // NaN or infinity would fail here too
    EXPECT_TRUE(tarnwick::pow::DetMeets(d, 0));
    EXPECT_FALSE(tarnwick::pow::DetMeets(d, 1));
  }
}

TEST(LUFactor, PivotTiesKeepTheUpperRow) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, double>> column0;  // (row, value) set in column 0
    int pivot;
  };
  const Case cases[] = {
      {"tie in place", {{0, 2}, {3, 2}}, 0},
      {"tie below", {{0, 1}, {1, 2}, {4, 2}}, 1},
      {"tie in magnitude only", {{0, 1}, {2, -2}, {5, 2}}, 2},
      {"strictly larger later row", {{0, 1}, {2, 1}, {6, 2}}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix m = identity();
    m[0] = 0.0;
    for (auto [row, v] : c.column0) m[N * row] = v;
    Matrix a = m;
    int piv[N];
    tarnwick::pow::LUFactor(a.data(), piv);
    EXPECT_EQ(piv[0], c.pivot);
    for (int k = 1; k < N; ++k) EXPECT_EQ(a[k], m[N * c.pivot + k]) << "row 0, column " << k;
    // A swap is recorded (and flips the sign) only when the pivot row moved.
    const double exact = exactDet(m.data()).get_d();
    EXPECT_NEAR(tarnwick::pow::DetOfMatrix(m.data()), exact, 1e-12 * std::abs(exact));
  }
}

TEST(LUFactor, ScalesByTheReciprocalOfANormalPivotAndDividesBySmallerOnes) {
  // 49 x (1 / 49) is not 1: the multiplier below a pivot of 49 shows which one was used.
  Matrix a = identity();
  a[0] = 49.0;
  a[N] = 49.0;
  int piv[N];
  tarnwick::pow::LUFactor(a.data(), piv);
  const double reciprocal = 1.0 / 49.0;
  EXPECT_EQ(a[N], 49.0 * reciprocal);
  EXPECT_NE(a[N], 1.0);

  // [[d, 1], [d, 2]] in the corner of the identity has the determinant d. The reciprocal of
  // the smallest subnormal overflows, so scaling by it would give an infinite multiplier.
  const double d = std::numeric_limits<double>::denorm_min();
  Matrix m = identity();
  m[0] = d;
  m[1] = 1.0;
  m[N] = d;
  m[N + 1] = 2.0;
  EXPECT_EQ(tarnwick::pow::DetOfMatrix(m.data()), d);
}

TEST(LUFactor, RoundsTheProductBeforeTheSum) {
  // [[3, 3], [1, 1]] in the corner of the identity: the multiplier is 1/3 rounded, whose
  // product with 3 rounds to 1, so the update leaves an exact 0 on the diagonal. A fused
  // multiply-add would leave 2^-54 and a non-zero determinant.
  Matrix m = identity();
  m[0] = 3.0;
  m[1] = 3.0;
  m[N] = 1.0;
  m[N + 1] = 1.0;
  Matrix a = m;
  int piv[N];
  tarnwick::pow::LUFactor(a.data(), piv);
  EXPECT_EQ(a[N + 1], 0.0);
  EXPECT_EQ(tarnwick::pow::DetOfMatrix(m.data()), 0.0);
}

TEST(MiningTarget, MultipliesDifficultyUpToTheCap) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0"},
      {"2854297", "8562891000000000"},
      {"666666666666666666666", "1999999999999999999998000000000"},
      {"666666666666666666667", "2000000000000000000000000000000"},
      {"100000000000000000000000000000000000000000", "2000000000000000000000000000000"},
  };
  for (auto [difficulty, target] : cases) {
    EXPECT_EQ(tarnwick::pow::MiningTarget(mpz_class(difficulty)), mpz_class(target)) << difficulty;
  }
}

TEST(DetMeets, ComparesExactly) {
  const double inf = std::numeric_limits<double>::infinity();
  const double two53 = 9007199254740992.0;
  const double two70 = 1180591620717411303424.0;
  const std::string huge = "1" + std::string(400, '0');
  struct Case {
    double value;
    std::string target;
    bool meets;
  };
  const Case cases[] = {
      {8562891000000000.0, "8562891000000000", true},
      {below(8562891000000000.0), "8562891000000000", false},
      {two53, "9007199254740993", false},  // the target is not rounded to a double
      {two53, "9007199254740991", true},
      {two70, "1180591620717411303424", true},  // nor narrowed to 64 bits
      {two70, "1180591620717411303425", false},
      {inf, "2000000000000000000000000000000", true},
      {inf, huge, true},
      {-inf, "0", false},
      {-inf, "-" + huge, false},
      {-0.0, "0", true},
      {0.0, "0", true},
      {-0.0, "1", false},
      {0.0, "-1", true},
      {-1.0, "0", false},
      {-1.0, "8562891000000000", false},
      {0.5, "0", true},  // the value is not truncated to an integer either
      {0.5, "1", false},
      {-0.5, "0", false},
      {-0.5, "-1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarnwick::pow::DetMeets(c.value, mpz_class(c.target)), c.meets)
        << c.value << " >= " << c.target.substr(0, 40);
  }
}

TEST(DetMeetsDeathTest, NaNIsFatal) {
  EXPECT_DEATH(tarnwick::pow::DetMeets(std::numeric_limits<double>::quiet_NaN(), 0), "NaN");
}

TEST(Check, WritesTheNonceAndEvaluatesItsHash) {
  tarnwick::pow::Header h = blockHeader();
  h.Witness.clear();
  Matrix m;
  auto [hash, value] = tarnwick::pow::Check(h, kBlockNonce, m.data());
  EXPECT_EQ(hash, kBlockHash);
  EXPECT_EQ(std::string(h.Witness.begin(), h.Witness.end()), "2668359832208710252");
  EXPECT_LE(std::abs(ulpDistance(value, kBlockDet)), 64);
  EXPECT_EQ(exactDet(m.data()), mpz_class("29027621874804063"));

  // The next nonce is a different matrix, far below the block's target.
  auto [hash2, value2] = tarnwick::pow::Check(h, kBlockNonce + 1, m.data());
  EXPECT_NE(hash2, kBlockHash);
  EXPECT_EQ(exactDet(m.data()), mpz_class("-47657105231757"));
  EXPECT_NEAR(value2, -47657105231757.0, 1.0);
}

TEST(VerifyBlock, JudgesTheWitnessAgainstTheOwnDifficulty) {
  const tarnwick::pow::Header block = blockHeader();
  EXPECT_TRUE(tarnwick::pow::VerifyBlock(block));

  tarnwick::pow::Header tampered = block;
  tampered.Witness.back() ^= 1;
  EXPECT_FALSE(tarnwick::pow::VerifyBlock(tampered));

  // A difficulty whose target no matrix reaches (the hash changes with it, the cap does not).
  tarnwick::pow::Header harder = block;
  harder.Difficulty = tarnwick::pow::MakeBig(mpz_class("1000000000000000000000"));
  EXPECT_FALSE(tarnwick::pow::VerifyBlock(harder));
}

}  // namespace
