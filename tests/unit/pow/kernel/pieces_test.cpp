// Each piece of the batched kernel against the literal reference: the step rewrites, the
// lock-step seedings (every build and register mix), the row draws with their rejection edge,
// the four-lane determinant and the cached header hash.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "consensus/korurand/korurand.h"
#include "pow/det.h"
#include "pow/header.h"
#include "pow/kernel/kernel.h"
#include "pow/kernel/lanes/lanes.h"
#include "pow/selftest.h"
#include "support/header_hasher.h"
#include "test_rng.h"

namespace {

using namespace tarnwick::pow::kernel;
using namespace tarnwick::pow::kernel::lanes;

constexpr int64_t kMin = INT64_MIN;
constexpr int64_t kMax = INT64_MAX;

using kerneltest::TestRng;

// Values where a division, a sign or a correction can go wrong.
std::vector<int64_t> edgeValues() {
  std::vector<int64_t> v = {0,
                            1,
                            -1,
                            2,
                            -2,
                            5,
                            -5,
                            6,
                            -6,
                            7,
                            -7,
                            11,
                            -11,
                            12,
                            -12,
                            kMax,
                            kMin,
                            kMax - 1,
                            kMin + 1,
                            kMax - 5,
                            kMin + 5,
                            89482311,
                            -89482311,
                            int64_t{1} << 62,
                            -(int64_t{1} << 62),
                            int64_t{1} << 48,
                            -(int64_t{1} << 48),
                            (int64_t{1} << 48) - 1};
  for (int b = 0; b < 63; ++b) {
    for (int64_t d = -7; d <= 7; ++d) {
      v.push_back((int64_t{1} << b) + d);
      v.push_back(-(int64_t{1} << b) + d);
    }
  }
  // Byte sums near their largest value, where the residue trick has least headroom.
  v.push_back(static_cast<int64_t>(0x7FFFFFFFFFFFFFFEULL));
  v.push_back(static_cast<int64_t>(0xFFFFFFFFFFFFFF00ULL));
  v.push_back(static_cast<int64_t>(0x8000000000000001ULL));
  return v;
}

#if defined(__x86_64__)
constexpr const char* kNoAvx512 =
    "this processor does not run the AVX-512 build: it needs AVX2 and AVX-512 F, DQ, VL, BW and "
    "VBMI2, with the ZMM state saved by the system (XCR0)";
#endif

TEST(SeedStep, RewritesEqualTheLiteralStep) {
  for (int64_t x : edgeValues()) {
    ASSERT_EQ(seedStepDiv(x), tarnwick::korurand::seedrand(x)) << x;
    ASSERT_EQ(seedStepResidue(x), tarnwick::korurand::seedrand(x)) << x;
  }
  TestRng rng{1};
  for (int i = 0; i < 2000000; ++i) {
    // Mix full-width words with small ones, whose residues are not spread by the high bytes.
    const uint64_t r = rng.next();
    const int64_t x = static_cast<int64_t>((i & 3) == 0 ? r >> (r & 63) : r);
    ASSERT_EQ(seedStepDiv(x), tarnwick::korurand::seedrand(x)) << x;
    ASSERT_EQ(seedStepResidue(x), tarnwick::korurand::seedrand(x)) << x;
  }
}

#if defined(__x86_64__)
// The AVX-512 step on every lane: each edge value passes through each of the eight lanes.
TEST(SeedStep, Avx512StepEqualsTheLiteralStep) {
  if (!haveAvx512()) GTEST_SKIP() << kNoAvx512;
  std::vector<int64_t> xs = edgeValues();
  TestRng rng{2};
  for (int i = 0; i < 2000000; ++i) {
    const uint64_t r = rng.next();
    xs.push_back(static_cast<int64_t>((i & 3) == 0 ? r >> (r & 63) : r));
  }
  for (size_t i = 0; i < xs.size(); ++i) {
    int64_t x[8];
    int64_t y[16];
    for (size_t l = 0; l < 8; ++l) x[l] = xs[(i + l * 7919) % xs.size()];
    seedStepAvx512(x, y);
    for (int l = 0; l < 16; ++l)
      ASSERT_EQ(y[l], tarnwick::korurand::seedrand(x[l % 8])) << x[l % 8];
  }
}
#endif

// The 120 words of lane l, against a full korurand source seeded the same way.
void expectRowWords(const uint64_t* words, int lanes, const int64_t* seeds, bool fork,
                    const char* what) {
  for (int l = 0; l < lanes; ++l) {
    tarnwick::korurand::rngSource src;
    if (fork) {
      src.Seed_BrambleFork(seeds[l]);
    } else {
      src.Seed(seeds[l]);
    }
    for (int j = 0; j < kRowWords; ++j) {
      const int idx = j < 60 ? kLowFirst + j : kHighFirst + j - 60;
      ASSERT_EQ(words[j * lanes + l], static_cast<uint64_t>(src.vec[idx]))
          << what << " lane " << l << " seed " << seeds[l] << " fork " << fork << " vec[" << idx
          << "]";
    }
  }
}

struct SeedBuild {
  const char* name;
  SeedRowsFn fn;
  int lanes;
};

// Each build's words against korurand's seeding, both seedings, on seeds that normalise
// specially (0, negatives, -2^63, 2^63 - 1) and random ones.
void expectSeedingsMatch(const std::vector<SeedBuild>& builds) {
  const int64_t special[] = {0, 1, -1, kMin, kMax, -kMax, 89482311, -89482311, 6, -6, 2, -2};
  TestRng rng{7};
  for (const SeedBuild& b : builds) {
    ASSERT_NE(b.fn, nullptr) << b.name;
    for (int round = 0; round < 6; ++round) {
      std::vector<int64_t> seeds(b.lanes);
      for (int l = 0; l < b.lanes; ++l) {
        seeds[l] = round == 0 ? special[l % 12] : static_cast<int64_t>(rng.next());
      }
      std::vector<uint64_t> words(kRowWords * b.lanes);
      for (bool fork : {false, true}) {
        b.fn(seeds.data(), fork, words.data());
        expectRowWords(words.data(), b.lanes, seeds.data(), fork, b.name);
      }
    }
  }
}

TEST(SeedRows, EveryBuildMatchesKorurandSeeding) {
  using Build = SeedBuild;
  std::vector<Build> builds = {{"portable", &seedRowsPortable, kLanes},
                               {"portable 32", &seedRows32Portable, kPipeLanes}};
#if defined(__x86_64__)
  if (haveAvx2()) {
    builds.push_back({"avx2", &seedRowsAvx2, kLanes});
    const int mixes[][2] = {{4, 0}, {3, 4}, {2, 8}, {6, 0}, {5, 4},
                            {4, 8}, {8, 0}, {6, 8}, {7, 4}, {5, 12}};
    for (const auto& m : mixes) {
      builds.push_back({"avx2 mix", seedRowsAvx2Mix(m[0], m[1]), 4 * m[0] + m[1]});
    }
  }
#endif
#if defined(__aarch64__)
  builds.push_back({"arm64", &seedRowsArm64, kLanes});
  builds.push_back({"arm64 32", &seedRows32Arm64, kPipeLanes});
  builds.push_back({"arm64 scalar", &seedRowsArm64Scalar, kLanes});
  builds.push_back({"arm64 scalar 32", &seedRows32Arm64Scalar, kPipeLanes});
  const int neonMixes[][2] = {{8, 0}, {0, 16}, {2, 12}, {4, 8}, {6, 4}, {4, 16}};
  for (const auto& m : neonMixes) {
    builds.push_back({"arm64 mix", seedRowsArm64Mix(m[0], m[1]), 2 * m[0] + m[1]});
  }
  if (haveSve256()) {
    builds.push_back({"sve", &seedRowsSve, kLanes});
    builds.push_back({"sve 32", &seedRows32Sve, kPipeLanes});
    const int mixes[][2] = {{4, 0}, {3, 4}, {2, 8}, {8, 0}, {7, 4}, {6, 8}, {4, 16}};
    for (const auto& m : mixes) {
      builds.push_back({"sve mix", seedRowsSveMix(m[0], m[1]), 4 * m[0] + m[1]});
    }
  }
#endif
  expectSeedingsMatch(builds);
}

#if defined(__x86_64__)
TEST(SeedRows, Avx512BuildsMatchKorurandSeeding) {
  if (!haveAvx512()) GTEST_SKIP() << kNoAvx512;
  std::vector<SeedBuild> builds = {
      {"avx512", &seedRowsAvx512, kLanes},          {"avx512 32", &seedRows32Avx512, 2 * kLanes},
      {"avx512 48", &seedRows48Avx512, 3 * kLanes}, {"avx512 64", &seedRows64Avx512, 4 * kLanes},
      {"avx512 80", &seedRows80Avx512, 5 * kLanes}, {"avx512 96", &seedRows96Avx512, 6 * kLanes}};
  const int mixes[][3] = {{2, 0, 0}, {1, 8, 0},  {4, 0, 0},  {3, 8, 0}, {6, 0, 0}, {5, 8, 0},
                          {8, 0, 0}, {7, 8, 0},  {10, 0, 0}, {9, 8, 0}, {4, 0, 1}, {6, 0, 1},
                          {8, 0, 1}, {10, 0, 1}, {9, 8, 1},  {8, 16, 1}};
  for (const auto& m : mixes) {
    builds.push_back({"avx512 mix", seedRowsAvx512Mix(m[0], m[1], m[2] != 0), 8 * m[0] + m[1]});
  }
  expectSeedingsMatch(builds);
}
#endif

// A fresh source's row, drawn by the reference draws.
struct RefRow {
  double row[30];
  int64_t seed;
};
RefRow referenceRow(tarnwick::korurand::rngSource src) {
  RefRow r{};
  tarnwick::korurand::RandObj rnd = tarnwick::korurand::NewRandObj(&src);
  for (int c = 0; c < 30; ++c) {
    r.seed = rnd.Int63n(kMax);
    r.row[c] = static_cast<double>(rnd.Int63n(3));
  }
  return r;
}

// The words rowFromWords reads, taken from a full source.
std::vector<uint64_t> readWords(const tarnwick::korurand::rngSource& src) {
  std::vector<uint64_t> w(kRowWords);
  for (int j = 0; j < kRowWords; ++j) {
    w[j] = static_cast<uint64_t>(src.vec[j < 60 ? kLowFirst + j : kHighFirst + j - 60]);
  }
  return w;
}

TEST(RowDraws, AcceptedWordsGiveTheReferenceRow) {
  TestRng rng{11};
  for (int i = 0; i < 2000; ++i) {
    tarnwick::korurand::rngSource src;
    src.Seed_BrambleFork(static_cast<int64_t>(rng.next()));
    const RefRow want = referenceRow(src);
    const std::vector<uint64_t> w = readWords(src);
    double row[30];
    int64_t seed = -1;
    ASSERT_TRUE(rowFromWords(w.data(), 1, row, 1, &seed));
    EXPECT_EQ(seed, want.seed);
    EXPECT_EQ(std::memcmp(row, want.row, sizeof row), 0);
  }
}

// Draw k of a fresh source is vec[333 - k] + vec[606 - k]; setting vec[606 - k] makes it any
// word. Around the rejection bounds, rowFromWords must accept exactly what Int63n accepts, and
// the full-state path must match the reference draws, redraws included.
TEST(RowDraws, RejectionBoundsAndFullStateFallback) {
  constexpr uint64_t kTop = 0x7FFFFFFFFFFFFFFFULL;  // 2^63 - 1
  struct Case {
    int draw;       // 0..59; even draws move the seed (bound 2^63 - 1), odd ones give entries
    uint64_t word;  // the 64-bit word that draw produces
    bool rejected;
  };
  const Case cases[] = {
      {0, kTop, true},                        // the one word Int63n(2^63 - 1) redraws
      {0, kTop | (uint64_t{1} << 63), true},  // bit 63 is dropped before the bound test
      {0, kTop - 1, false},
      {58, kTop, true},     // the last seed draw of the row
      {1, kTop - 1, true},  // Int63n(3) redraws 2^63 - 2 and 2^63 - 1
      {1, kTop, true},
      {1, kTop - 2, false},
      {59, kTop - 1, true},
      {59, (kTop - 2) | (uint64_t{1} << 63), false},
      {31, 0, false},
  };
  for (const Case& c : cases) {
    tarnwick::korurand::rngSource src;
    src.Seed(12345 + c.draw);
    src.vec[606 - c.draw] =
        static_cast<int64_t>(c.word - static_cast<uint64_t>(src.vec[333 - c.draw]));
    const RefRow want = referenceRow(src);
    const std::vector<uint64_t> w = readWords(src);
    double row[30];
    int64_t seed = -1;
    EXPECT_EQ(!rowFromWords(w.data(), 1, row, 1, &seed), c.rejected) << "draw " << c.draw;
    if (!c.rejected) {
      EXPECT_EQ(seed, want.seed);
      EXPECT_EQ(std::memcmp(row, want.row, sizeof row), 0) << "draw " << c.draw;
    }
    tarnwick::korurand::rngSource copy = src;
    double full[30];
    int64_t fullSeed = -1;
    rowFromSource(copy, full, 1, &fullSeed);
    EXPECT_EQ(fullSeed, want.seed) << "draw " << c.draw;
    EXPECT_EQ(std::memcmp(full, want.row, sizeof full), 0) << "draw " << c.draw;
  }
}

// Matrices that take every branch of the LU: zero columns, tied pivots, rows already in place,
// a singular matrix, and random ones.
std::vector<std::vector<double>> luMatrices() {
  std::vector<std::vector<double>> ms;
  TestRng rng{3};
  auto randomMatrix = [&rng] {
    std::vector<double> m(900);
    for (double& e : m) e = static_cast<double>(rng.next() % 3);
    return m;
  };
  std::vector<double> identity(900, 0.0);
  for (int i = 0; i < 30; ++i) identity[31 * i] = 2.0;
  ms.push_back(identity);
  std::vector<double> zeroCol = randomMatrix();
  for (int i = 0; i < 30; ++i) zeroCol[30 * i + 7] = 0.0;
  ms.push_back(zeroCol);
  std::vector<double> ties(900, 2.0);  // every pivot search ties
  ms.push_back(ties);
  std::vector<double> twoEqual = randomMatrix();
  for (int k = 0; k < 30; ++k) twoEqual[30 * 29 + k] = twoEqual[30 * 3 + k];
  ms.push_back(twoEqual);
  std::vector<double> lowerZero = randomMatrix();  // a column zero below the diagonal only
  for (int i = 6; i < 30; ++i) lowerZero[30 * i + 5] = 0.0;
  ms.push_back(lowerZero);
  std::vector<double> sparse(900, 0.0);
  for (int i = 0; i < 30; ++i) sparse[30 * i + (i * 7) % 30] = 1.0;  // a permutation
  ms.push_back(sparse);
  while (ms.size() < 400) ms.push_back(randomMatrix());
  return ms;
}

TEST(Det4, BothBuildsMatchDetOfMatrix) {
  const std::vector<std::vector<double>> ms = luMatrices();
  std::vector<Det4Fn> builds = {&det4Portable};
#if defined(__x86_64__)
  if (haveAvx2()) builds.push_back(&det4Avx2);
#endif
  for (Det4Fn fn : builds) {
    for (size_t g = 0; g < ms.size(); g += kLuWidth) {
      std::vector<double> a(900 * kLuWidth);
      for (int l = 0; l < kLuWidth; ++l) {
        // Rotate the special matrices through every lane.
        const auto& m = ms[(g + static_cast<size_t>(l) * 3) % ms.size()];
        for (int e = 0; e < 900; ++e) a[e * kLuWidth + l] = m[e];
      }
      double out[kLuWidth];
      fn(a.data(), out);
      for (int l = 0; l < kLuWidth; ++l) {
        const double want =
            tarnwick::pow::DetOfMatrix(ms[(g + static_cast<size_t>(l) * 3) % ms.size()].data());
        EXPECT_EQ(std::memcmp(&out[l], &want, sizeof want), 0)
            << "group " << g << " lane " << l << ": " << out[l] << " vs " << want;
      }
    }
  }
}

// The smallest and the largest nonce of each decimal length, 1 to 20 digits.
std::vector<uint64_t> noncesOfEveryLength() {
  std::vector<uint64_t> v;
  uint64_t p = 1;
  for (int n = 1; n <= 20; ++n, p *= 10) {
    v.push_back(n == 1 ? 0 : p);
    v.push_back(n == 20 ? UINT64_MAX : p * 10 - 1);
  }
  return v;
}

tarnwick::pow::Header selfTestHeader() {
  tarnwick::errors::Result<tarnwick::pow::Header> parsed =
      tarnwick::pow::ParseHeader(tarnwick::pow::SelfTestHeader());
  EXPECT_TRUE(parsed.ok());
  return parsed.value();
}

constexpr size_t kRate = 136;

// Sweeps move the digits and the message end through every place in a 136-byte block: a longer
// Difficulty shifts the digits (across a block end, too), a longer ExtraData the tail's end, and
// both change the list prefix from two to three bytes; the other items after the witness take
// each of their forms. Every witness length is hashed each time.
TEST(JobHasher, EqualsTheReferenceForEveryLengthAndBlockPlace) {
  const tarnwick::pow::Header base = selfTestHeader();
  struct Shape {
    size_t difficultyBytes, extra;
    std::vector<uint8_t> secondWitness;
    uint64_t consensus;
  };
  std::vector<Shape> shapes;
  for (size_t d = 1; d <= 60; ++d) shapes.push_back({d, 0, {}, 0});
  for (size_t e = 0; e <= 300; ++e) shapes.push_back({3, e, {}, 0});
  // A single byte below 0x80 stands for itself, one from 0x80 gets a prefix (ExtraData too).
  for (std::vector<uint8_t> sw :
       {std::vector<uint8_t>{0x7f}, std::vector<uint8_t>{0x80}, std::vector<uint8_t>(56, 0x11),
        std::vector<uint8_t>(300, 0x22)}) {
    for (uint64_t c : {uint64_t{0}, uint64_t{5}, uint64_t{300}, UINT64_MAX}) {
      shapes.push_back({3, 1, sw, c});
    }
  }
  std::vector<bool> endsAt(kRate);  // message length mod 136 seen
  bool digitsCrossed = false;
  for (const Shape& sh : shapes) {
    tarnwick::pow::Header h = base;
    h.Difficulty = tarnwick::pow::MakeBig(mpz_class(std::string(2 * sh.difficultyBytes, 'f'), 16));
    h.ExtraData.assign(sh.extra, sh.extra == 1 && sh.consensus % 2 == 0 ? 0x7f : 0xAB);
    h.SecondWitness = sh.secondWitness;
    h.Consensus = sh.consensus;
    const size_t tailLen = tarnwick::pow::HeaderHasher(h).fixedTail().size();
    const JobHasher jh(h);
    for (uint64_t nonce : noncesOfEveryLength()) {
      tarnwick::pow::Header copy = h;
      const tarnwick::common::Hash want = copy.HashWithNonce(nonce);
      ASSERT_EQ(jh.Hash(nonce), want)
          << "difficulty bytes " << sh.difficultyBytes << " extra " << sh.extra << " second "
          << sh.secondWitness.size() << " consensus " << sh.consensus << " nonce " << nonce;
      uint64_t w[4];
      jh.Words(nonce, w);
      for (int i = 0; i < 4; ++i) {
        uint64_t be = 0;
        for (int k = 0; k < 8; ++k) be = (be << 8) | want.b[8 * i + k];
        ASSERT_EQ(w[i], be);
      }
      const size_t len = copy.EncodeRLP().size();
      const size_t digitsAt = len - tailLen - copy.Witness.size();
      endsAt[len % kRate] = true;
      digitsCrossed |= digitsAt / kRate != (len - tailLen - 1) / kRate;
    }
  }
  for (size_t r = 0; r < kRate; ++r) EXPECT_TRUE(endsAt[r]) << "no message ended at " << r;
  EXPECT_TRUE(digitsCrossed);
}

// A tail of some MiB, hashed from one hasher by several threads at once (each takes some of the
// lengths); the message ends just before, at and just after a block end across the lengths.
TEST(JobHasher, LongTailSharedByThreads) {
  tarnwick::pow::Header h = selfTestHeader();
  h.ExtraData.resize(3 << 20);
  for (size_t i = 0; i < h.ExtraData.size(); ++i)
    h.ExtraData[i] = static_cast<uint8_t>(i * 131 >> 3);
  // Ten digits end the message at a block end; nine and eleven just before and after it.
  tarnwick::pow::Header probe = h;
  probe.HashWithNonce(1000000000);
  h.ExtraData.resize(h.ExtraData.size() + (kRate - probe.EncodeRLP().size() % kRate) % kRate, 7);
  probe = h;
  probe.HashWithNonce(1000000000);
  ASSERT_EQ(probe.EncodeRLP().size() % kRate, 0u);

  const std::vector<uint64_t> nonces = noncesOfEveryLength();
  std::vector<tarnwick::common::Hash> want;
  tarnwick::pow::HeaderHasher ref(h);
  for (uint64_t n : nonces) want.push_back(ref.hashWithNonce(n));

  const JobHasher jh(h);
  constexpr size_t kThreads = 4;
  std::vector<tarnwick::common::Hash> got(nonces.size());
  std::vector<std::thread> ts;
  for (size_t t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (size_t i = t; i < nonces.size(); i += kThreads) got[i] = jh.Hash(nonces[i]);
    });
  }
  for (std::thread& th : ts) th.join();
  for (size_t i = 0; i < nonces.size(); ++i) EXPECT_EQ(got[i], want[i]) << "nonce " << nonces[i];
}

}  // namespace
