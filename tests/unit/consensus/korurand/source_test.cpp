/*
 * Checks the seeding and stepping of rngSource against fixed numbers, for the plain seeding and
 * for the BrambleFork one. It starts with the seedrand step, rebuilds the first state word from it
 * by hand, and then compares whole states and output words, including some far into the sequence.
 * The state is the array vec plus the indices tap and feed, and each draw changes it, so the order
 * and number of draws before a check matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "consensus/korurand/korurand.h"

namespace {

using tarnwick::korurand::rngSource;
using tarnwick::korurand::seedrand;

constexpr int64_t kMin = INT64_MIN;
constexpr int64_t kMax = INT64_MAX;

// Small inputs give x * 44485709377909 brought into the range 0 to 2^48 - 1: for 7,
// 311399965645363 - 2^48 = 29924988934707, and for -1, 2^48 - 44485709377909. The large inputs
// leave that range. Zero maps to itself, so a plain seeding started from 0 would never move.
TEST(Seedrand, KnownValues) {
  struct Case {
    int64_t x, want;
  };
  const Case cases[] = {
      {1, 44485709377909},
      {6, 266914256267454},
      {7, 29924988934707},
      {-1, 236989267332747},  // negative remainder, corrected once
      {-7, 251549987775949},
      {0, 0},
      {89482311, 4206583774893108083},           // the products wrap
      {int64_t{1} << 62, -7685674239084462080},  // still negative after the correction
      {kMax, 3074506684901117579},
      {kMin, -3074269695633784832},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seedrand(c.x), c.want) << "x = " << c.x;
  }
}

bool sameState(const rngSource& a, const rngSource& b) {
  // Comparing bytes is exact here, as 64-bit integers have no padding.
  return a.tap == b.tap && a.feed == b.feed && std::memcmp(a.vec, b.vec, sizeof a.vec) == 0;
}

// vec[0] of a seeding whose steps start from x0: 30 warm-up steps, then three steps combined.
// mix is the value XORed into every step (0 for the first seeding).
int64_t firstWordFrom(int64_t x0, int64_t mix) {
  int64_t x = x0;
  // Each call continues from the previous x, so the number and order of calls decide the result.
  auto step = [&] {
    x = seedrand(x) ^ mix;
    return static_cast<uint64_t>(x);
  };
  for (int i = 0; i < 30; i++) {
    step();
  }
  // Kept as three statements, since the order of the calls within a single expression would be
  // unspecified. The unsigned type lets the high bits drop off in the shift.
  uint64_t u = step() << 40;
  u ^= step() << 20;
  u ^= step();
  return static_cast<int64_t>(u ^ static_cast<uint64_t>(tarnwick::korurand::kRngCooked[0]));
}

// A negative seed gets 2^63 - 1 added once, so -1 becomes 2^63 - 2 and the minimum becomes -1. A
// result of 0 is replaced by 89482311. No modulo is taken: kMax stays as it is instead of becoming
// 0.
TEST(Seed, NormalisesTheSeedForBothSeedings) {
  struct Case {
    int64_t given, start;
  };
  const Case cases[] = {
      {0, 89482311},
      {1, 1},
      {-1, 9223372036854775806},
      {-9223372036854775807, 89482311},  // shifted to 0, then replaced
      {kMin, -1},                        // stays negative and is not shifted again
      {kMax, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarnwick::korurand::NewSource(c.given).vec[0], firstWordFrom(c.start, 0))
        << "seed " << c.given;
    // The fork mixes in the normalised seed, not the given one, hence start in both places.
    EXPECT_EQ(tarnwick::korurand::NewSource_BrambleFork(c.given).vec[0],
              firstWordFrom(c.start, c.start))
        << "fork seed " << c.given;
  }
  // Equal starts must give equal states throughout, not just in vec[0].
  EXPECT_TRUE(sameState(tarnwick::korurand::NewSource(0), tarnwick::korurand::NewSource(89482311)));
  EXPECT_TRUE(sameState(tarnwick::korurand::NewSource(-9223372036854775807),
                        tarnwick::korurand::NewSource(89482311)));
  EXPECT_TRUE(sameState(tarnwick::korurand::NewSource_BrambleFork(0),
                        tarnwick::korurand::NewSource_BrambleFork(-9223372036854775807)));
}

TEST(Seed, StateAndFirstWordsForBothSeedings) {
  struct Case {
    const char* name;
    rngSource src;
    int64_t vec0, vec606;
    int64_t first[5];
  };
  const Case cases[] = {
      {"Seed(1)",
       tarnwick::korurand::NewSource(1),
       3343655734091864863,
       -1380012794587410517,
       {1740354508013391437, 1332720300375975080, 2323618406123517866, 1504866393545269521,
        7740479184163915176}},
      {"Seed_BrambleFork(1)",
       tarnwick::korurand::NewSource_BrambleFork(1),
       -7219886537500717986,
       -4188888373800088706,
       {5474150004584727056, 2873668074831538721, 3777052505246561871, 642970134607776882,
        3536977632652517421}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because drawing changes the source and the cases are const.
    rngSource s = c.src;
    EXPECT_EQ(s.tap, 0);
    EXPECT_EQ(s.feed, 334);
    EXPECT_EQ(s.vec[0], c.vec0);
    EXPECT_EQ(s.vec[606], c.vec606);
    for (int64_t want : c.first) {
      EXPECT_EQ(s.Int63(), want);
    }
  }
  EXPECT_EQ(tarnwick::korurand::NewSource(1).vec[1], -4046309144107525142);
}

// The two results differ by exactly 2^63: 10963726544868167245 - 9223372036854775808 =
// 1740354508013391437.
TEST(Source, Int63IsUint64WithBit63ClearedAndTheStateKeepsAllBits) {
  rngSource a = tarnwick::korurand::NewSource(1);
  rngSource b = tarnwick::korurand::NewSource(1);
  EXPECT_EQ(a.Uint64(), 10963726544868167245u);
  EXPECT_EQ(b.Int63(), 1740354508013391437);
  // The first step reads vec[333] and vec[606] and writes the full word into vec[333].
  EXPECT_EQ(b.feed, 333);
  // Both indices step down by one, and tap wraps from 0 to 606 on the first draw.
  EXPECT_EQ(b.tap, 606);
  EXPECT_EQ(static_cast<uint64_t>(b.vec[333]), 10963726544868167245u);
  // Clearing bit 63 affects the returned value only, so both methods leave the same state.
  EXPECT_TRUE(sameState(a, b));
}

// Words far into the sequence, past the point where both indices wrap around, for seeds that
// exercise the normalisation. Values from an independent implementation of the generator.
TEST(Source, WordsAcrossTheIndexWrap) {
  struct Case {
    int64_t seed;
    bool fork;
    int64_t word607, word608, word1300;  // 1-based positions in the Int63 sequence
  };
  const Case cases[] = {
      {1, false, 7304717680751822804, 7604132263164438789, 4043322817905997900},
      {1, true, 1023367229877018977, 636002872766407220, 6331508577232750524},
      {kMin, false, 6804497064719136812, 7845472866435798775, 7470133324801591210},
      {kMin, true, 5618309723517506215, 5966683199282641012, 4168693327611737850},
      {-5, true, 5350632588357100990, 3915717559737402472, 4488887275046761011},
      {123456789012345, false, 738381240483032372, 7449826894781258093, 248328834863804420},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << (c.fork ? " fork" : ""));
    rngSource s = c.fork ? tarnwick::korurand::NewSource_BrambleFork(c.seed)
                         : tarnwick::korurand::NewSource(c.seed);
    std::vector<int64_t> w(1300);
    for (int64_t& v : w) {
      v = s.Int63();
      // Checked after each step, so an index that leaves the array stops the test before the next
      // draw uses it.
      ASSERT_GE(s.tap, 0);
      ASSERT_LE(s.tap, 606);
      ASSERT_GE(s.feed, 0);
      ASSERT_LE(s.feed, 606);
    }
    // Positions count from 1, so word 607 is w[606].
    EXPECT_EQ(w[606], c.word607);
    EXPECT_EQ(w[607], c.word608);
    EXPECT_EQ(w[1299], c.word1300);
  }
}

TEST(Source, IndicesReturnAfter607StepsAndReseedingForgetsThePast) {
  rngSource s = tarnwick::korurand::NewSource(1);
  for (int i = 0; i < 607; i++) {
    s.Uint64();
  }
  EXPECT_EQ(s.tap, 0);
  EXPECT_EQ(s.feed, 334);

  // Moves the indices off their starting values, to tap 507 and feed 234, so a reseed that failed
  // to reset them would show.
  for (int i = 0; i < 100; i++) {
    s.Uint64();
  }
  s.Seed(77);
  EXPECT_TRUE(sameState(s, tarnwick::korurand::NewSource(77)));
  s.Uint64();
  s.Seed_BrambleFork(77);
  EXPECT_TRUE(sameState(s, tarnwick::korurand::NewSource_BrambleFork(77)));
  // Guards the comparison above: it would prove little if both seedings gave the same state.
  EXPECT_NE(s.vec[0], tarnwick::korurand::NewSource(77).vec[0]);
}

}  // namespace
