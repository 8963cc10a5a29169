// The start-up check of the kernel builds: every build this processor runs passes it; a fault in
// any piece, on any lane, in either seeding era, is caught at its first nonce; the choice goes
// on with the next build that agrees and says so in one line per build that did not.
#include "pow/kernel/check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "pow/kernel/kernel.h"
#include "pow/kernel/lanes/lanes.h"

namespace {

using namespace tarnwick::pow::kernel;
using namespace tarnwick::pow::kernel::lanes;
using Path = Batch::Path;

const CheckValues& reference() {
  static const CheckValues kValues = ReferenceValues();
  return kValues;
}

// The portable pieces with one lane's output changed, only in the given seeding era where the
// piece knows it. Templates, so that each stays a plain function pointer.
template <int Lane, bool Fork>
void badSeed16(const int64_t* seeds, bool fork, uint64_t* words) {
  seedRowsPortable(seeds, fork, words);
  if (fork == Fork) words[Lane] ^= 1;  // the lane's word 0: one entry of each row moves
}
template <int Lane, bool Fork>
void badSeed32(const int64_t* seeds, bool fork, uint64_t* words) {
  seedRows32Portable(seeds, fork, words);
  if (fork == Fork) words[Lane] ^= 1;
}
template <int Q>
int badRows4(const uint64_t* words, int stride, double* row, int64_t* seedOut) {
  const int redo = rows4Portable(words, stride, row, seedOut);
  row[Q] = row[Q] == 2.0 ? 0.0 : row[Q] + 1.0;  // entry 0 of lane Q
  return redo;
}
template <int Q>
void badDet4(double* a, double* out) {
  det4Portable(a, out);
  out[Q] = std::nextafter(out[Q], INFINITY);  // one unit in the last place
}

constexpr Batch::Pieces kPortable{&seedRowsPortable, &seedRows32Portable, &rows4Portable,
                                  &det4Portable};

Batch::Pieces with(SeedRowsFn seed16, SeedRowsFn seed32, Rows4Fn rows4, Det4Fn det4) {
  return {seed16 ? seed16 : kPortable.seed16, seed32 ? seed32 : kPortable.seed32,
          rows4 ? rows4 : kPortable.rows4, det4 ? det4 : kPortable.det4};
}

TEST(KernelCheck, EveryBuildThisProcessorRunsAgrees) {
  const std::span<const Path> order = Batch::Preference();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), Path::Portable);
  for (Path path : order) {
    if (!Batch::Runnable(path)) continue;
    Batch batch(path);
    EXPECT_EQ(FirstDisagreement(batch, reference()), std::nullopt) << Batch::Name(path);
  }
  const KernelChoice choice = ChooseKernel();
  EXPECT_TRUE(choice.disagreed.empty());
  ASSERT_TRUE(choice.path.has_value());
  EXPECT_EQ(*choice.path, Batch().Runs());
}

TEST(KernelCheck, CatchesAFaultInAnyPieceOnAnyLaneInEitherEra) {
  struct Case {
    const char* what;
    Batch::Pieces pieces;
    uint64_t nonce;  // the first nonce the fault changes
  };
  const Case cases[] = {
      {"16-row seeding, lane 5, before the fork", with(&badSeed16<5, false>, {}, {}, {}),
       kCheckStart + 6},
      {"16-row seeding, last lane, from the fork", with(&badSeed16<15, true>, {}, {}, {}),
       kCheckStart + 16},
      {"32-row seeding, first lane, from the fork", with({}, &badSeed32<0, true>, {}, {}),
       kCheckStart + 1},
      // The lanes of the batch begun in advance show only in the next call.
      {"32-row seeding, lane 16, before the fork", with({}, &badSeed32<16, false>, {}, {}),
       kCheckStart + 17},
      {"32-row seeding, last lane, from the fork", with({}, &badSeed32<31, true>, {}, {}),
       kCheckStart + 32},
      {"row draws, lane 3 of 4", with({}, {}, &badRows4<3>, {}), kCheckStart + 4},
      {"determinant one unit up, lane 1 of 4", with({}, {}, {}, &badDet4<1>), kCheckStart + 2},
  };
  for (const Case& c : cases) {
    Batch batch(Path::Portable, c.pieces);
    EXPECT_EQ(FirstDisagreement(batch, reference()), c.nonce) << c.what;
  }
}

#if defined(__x86_64__)
template <int Lane>
void badSeed48(const int64_t* seeds, bool fork, uint64_t* words) {
  seedRows48Avx512(seeds, fork, words);
  if (!fork) words[Lane] ^= 1;
}
template <int Lane>
void badSeed96(const int64_t* seeds, bool fork, uint64_t* words) {
  seedRows96Avx512(seeds, fork, words);
  if (!fork) words[Lane] ^= 1;
}

// A build that keeps six batches in flight seeds with lane counts up to 96; a lane of the
// widest seeding belongs, in its first rows, to the batch reported five calls later.
TEST(KernelCheck, CatchesAFaultInTheSeedingsOfADeepBuild) {
  if (!Batch::Runnable(Path::Avx512))
    GTEST_SKIP() << "the processor does not run the AVX-512 build";
  const Batch::Pieces deep = *Batch::PiecesOf(Path::Avx512);
  ASSERT_EQ(deep.depth, 6);
  {
    Batch batch(Path::Avx512, deep);
    EXPECT_EQ(FirstDisagreement(batch, reference()), std::nullopt);
  }
  struct Case {
    const char* what;
    int at;  // index into deeper
    SeedRowsFn bad;
    uint64_t nonce;
  };
  const Case cases[] = {
      {"48-row seeding, last lane", 0, &badSeed48<47>, kCheckStart + 48},
      {"96-row seeding, last lane", 3, &badSeed96<95>, kCheckStart + 96},
  };
  for (const Case& c : cases) {
    Batch::Pieces pieces = deep;
    pieces.deeper[static_cast<size_t>(c.at)] = c.bad;
    Batch batch(Path::Avx512, pieces);
    EXPECT_EQ(FirstDisagreement(batch, reference()), c.nonce) << c.what;
  }
}
#endif

TEST(KernelCheck, ChoiceGoesOnWithTheNextBuildThatAgreesAndSaysSo) {
  const Batch::Pieces bad = with({}, {}, {}, &badDet4<1>);  // first wrong at kCheckStart + 2
  struct Case {
    std::vector<Path> candidates;
    std::set<Path> faulty;
    std::optional<Path> chosen;
    std::vector<std::string> lines;
    size_t made;  // batches made: none after the one chosen
  };
  const Case cases[] = {
      {{Path::Avx2, Path::Portable},
       {Path::Avx2},
       Path::Portable,
       {"the AVX2 kernel disagrees with the reference at nonce 9999999999999999985: mining with "
        "the portable kernel"},
       2},
      {{Path::Sve, Path::Arm64, Path::Portable},
       {Path::Sve},
       Path::Arm64,
       {"the SVE kernel disagrees with the reference at nonce 9999999999999999985: mining with "
        "the arm64 kernel"},
       2},
      {{Path::Avx2, Path::Portable}, {}, Path::Avx2, {}, 1},
      // Not even the portable build agrees: the build is broken and nothing mines.
      {{Path::Avx2, Path::Portable},
       {Path::Avx2, Path::Portable},
       std::nullopt,
       {"the AVX2 kernel disagrees with the reference at nonce 9999999999999999985: no kernel "
        "left to mine with",
        "the portable kernel disagrees with the reference at nonce 9999999999999999985: no "
        "kernel left to mine with"},
       2},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    size_t made = 0;
    const KernelChoice choice = ChooseKernel(c.candidates, [&](Path path) {
      ++made;
      return std::make_unique<Batch>(path, c.faulty.count(path) != 0 ? bad : kPortable);
    });
    EXPECT_EQ(choice.path, c.chosen) << "case " << i;
    EXPECT_EQ(DisagreementLines(choice), c.lines) << "case " << i;
    EXPECT_EQ(made, c.made) << "case " << i;
  }
}

}  // namespace
