#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "consensus/korurand/korurand.h"

namespace {

using tarnwick::korurand::RandObj;
using tarnwick::korurand::rngSource;

constexpr int64_t kMax = INT64_MAX;

// A plain Source (not a Source64) that hands out chosen words and counts what was drawn.
class ScriptedSource final : public tarnwick::korurand::Source {
 public:
  explicit ScriptedSource(std::vector<int64_t> words) : words_(std::move(words)) {}
  int64_t Int63() override {
    if (drawn_ >= words_.size()) {
      throw std::out_of_range("scripted words exhausted");
    }
    return words_[drawn_++];
  }
  void Seed(int64_t) override {}
  std::size_t drawn() const { return drawn_; }

 private:
  std::vector<int64_t> words_;
  std::size_t drawn_ = 0;
};

// A fresh source after Seed(1) and a RandObj over it, as every sequence below starts from.
struct Seeded {
  explicit Seeded(bool fork = false)
      : src(fork ? tarnwick::korurand::NewSource_BrambleFork(1) : tarnwick::korurand::NewSource(1)),
        r(tarnwick::korurand::NewRandObj(&src)) {}
  rngSource src;
  RandObj r;
};

TEST(Int63n, ProofOfWorkPairsForBothSeedings) {
  struct Case {
    bool fork;
    int64_t pairs[4][2];
  };
  const Case cases[] = {
      {false,
       {{1740354508013391437, 2},
        {2323618406123517866, 0},
        {7740479184163915176, 0},
        {7265767031146628647, 2}}},
      {true,
       {{5474150004584727056, 2},
        {3777052505246561871, 0},
        {3536977632652517421, 0},
        {5037419300212381362, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fork ? "Seed_BrambleFork(1)" : "Seed(1)");
    Seeded s(c.fork);
    for (const auto& p : c.pairs) {
      EXPECT_EQ(s.r.Int63n(kMax), p[0]);
      EXPECT_EQ(s.r.Int63n(3), p[1]);
    }
  }
}

TEST(Int63n, PowerOfTwoBoundsDrawOneWord) {
  Seeded s;
  EXPECT_EQ(s.r.Int63n(1), 0);
  EXPECT_EQ(s.r.Int63(), 1332720300375975080);  // the second word: Int63n(1) used the first

  Seeded t;
  EXPECT_EQ(t.r.Int63n(int64_t{1} << 62), 1740354508013391437);
}

// Each case: bound, scripted words, result, words consumed. Exactly the words above
// 2^63 - 1 - (2^63 mod n) are redrawn; the power-of-two path never redraws.
TEST(Int63n, RejectsExactlyTheTopWords) {
  struct Case {
    int64_t n;
    std::vector<int64_t> words;
    int64_t want;
    std::size_t drawn;
  };
  const Case cases[] = {
      {kMax, {kMax, kMax - 1}, kMax - 1, 2},
      {kMax, {5}, 5, 1},
      {3, {kMax, kMax - 1, kMax - 2}, 2, 3},  // kMax - 2 is the largest accepted word
      {10, {9223372036854775800, 9223372036854775799}, 9, 2},
      {int64_t{1} << 62, {kMax}, (int64_t{1} << 62) - 1, 1},
      {1, {kMax}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n = " << c.n);
    ScriptedSource src(c.words);
    RandObj r = tarnwick::korurand::NewRandObj(&src);
    EXPECT_EQ(r.Int63n(c.n), c.want);
    EXPECT_EQ(src.drawn(), c.drawn);
  }
}

TEST(Int31n, RejectsExactlyTheTopValues) {
  // Int31 is the word shifted right by 32: the low 32 bits never matter.
  const int64_t low = 0xFFFFFFFF;
  ScriptedSource src({int64_t{2147483640} << 32 | low, int64_t{2147483639} << 32 | low,
                      int64_t{2147483647} << 32});
  RandObj r = tarnwick::korurand::NewRandObj(&src);
  EXPECT_EQ(r.Int31n(10), 9);  // 2^31 mod 10 = 8: the values above 2^31 - 9 are redrawn
  EXPECT_EQ(src.drawn(), 2u);
  EXPECT_EQ(r.Int31n(16), 15);
  EXPECT_EQ(src.drawn(), 3u);
}

TEST(int31n, RedrawsOnlyBelowTheThreshold) {
  // Uint32 is bits 31..62 of the word. For n = 10 the threshold is (2^32 - 10) mod 10 = 6:
  // products whose low half is below 6 are redrawn, those from 6 up are kept.
  auto word = [](uint32_t v) { return int64_t{v} << 31; };
  ScriptedSource src({word(0), word(429496730), word(429496731), word(858993460)});
  RandObj r = tarnwick::korurand::NewRandObj(&src);
  EXPECT_EQ(r.int31n(10), 1);  // low halves 0 and 4 redrawn, then 14
  EXPECT_EQ(src.drawn(), 3u);
  EXPECT_EQ(r.int31n(10), 2);  // low half 8: below n but not below the threshold
  EXPECT_EQ(src.drawn(), 4u);
}

TEST(Intn, BoundPicksThe31Or63BitPath) {
  // 2^62 + 5: the 31-bit path sees 2^30, the 63-bit path (a power of two here) sees 5.
  ScriptedSource src({(int64_t{1} << 62) + 5, (int64_t{1} << 62) + 5});
  RandObj r = tarnwick::korurand::NewRandObj(&src);
  EXPECT_EQ(r.Intn(2147483647), int64_t{1} << 30);
  EXPECT_EQ(r.Intn(2147483648), 5);
}

TEST(Draws, SequencesAfterSeed1) {
  struct Case {
    const char* name;
    std::function<int64_t(RandObj&)> draw;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"Int31", [](RandObj& r) { return r.Int31(); }, {405207860, 310298125, 541009569}},
      {"Uint32", [](RandObj& r) { return r.Uint32(); }, {810415720, 620596250, 1082019138}},
      {"Int31n(10)", [](RandObj& r) { return r.Int31n(10); }, {0, 5, 9, 1, 0}},
      {"Intn(6)", [](RandObj& r) { return r.Intn(6); }, {2, 1, 3, 5, 0}},
      {"int31n(10)", [](RandObj& r) { return r.int31n(10); }, {1, 1, 2, 1, 8}},
      {"Int", [](RandObj& r) { return r.Int(); }, {1740354508013391437, 1332720300375975080}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seeded s;
    std::vector<int64_t> got;
    for (std::size_t i = 0; i < c.want.size(); i++) {
      got.push_back(c.draw(s.r));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Draws, PermAndShuffle) {
  Seeded s;
  EXPECT_EQ(s.r.Perm(5), (std::vector<int64_t>{4, 1, 0, 3, 2}));

  Seeded t;
  std::vector<int64_t> v = {0, 1, 2, 3, 4};
  t.r.Shuffle(5, [&](int64_t i, int64_t j) { std::swap(v[i], v[j]); });
  EXPECT_EQ(v, (std::vector<int64_t>{1, 2, 3, 4, 0}));

  Seeded u;
  EXPECT_TRUE(u.r.Perm(0).empty());
  int swaps = 0;
  u.r.Shuffle(0, [&](int64_t, int64_t) { swaps++; });
  u.r.Shuffle(1, [&](int64_t, int64_t) { swaps++; });
  EXPECT_EQ(swaps, 0);
  EXPECT_EQ(u.r.Int63(), 1740354508013391437);  // and no word was drawn
}

TEST(Uint64, UsesTheSource64StepOrCombinesTwoWords) {
  Seeded s;
  ASSERT_NE(s.r.s64, nullptr);
  EXPECT_EQ(s.r.Uint64(), 10963726544868167245u);  // one full step, bit 63 included

  ScriptedSource src({0x123456789ABCDEF0, 0x0FEDCBA987654321});
  RandObj r = tarnwick::korurand::NewRandObj(&src);
  EXPECT_EQ(r.s64, nullptr);
  EXPECT_EQ(r.Uint64(), 0x876543212468ACF1u);  // (a >> 31) | (b << 32)
}

TEST(Float, NeverReturnsOne) {
  // From 2^63 - 512 up a word converts to 2^63 (ties to even) and is redrawn; the next word
  // below converts to 2^63 - 1024.
  ScriptedSource src({kMax, 9223372036854775296, 9223372036854775295, int64_t{1} << 62});
  RandObj r = tarnwick::korurand::NewRandObj(&src);
  EXPECT_EQ(r.Float64(), 0x1.fffffffffffffp-1);
  EXPECT_EQ(src.drawn(), 3u);
  EXPECT_EQ(r.Float64(), 0.5);

  // 1 - 2^-26 is a valid Float64 but rounds to 1.0 as a float: a new Float64 is drawn.
  ScriptedSource src32({kMax - (int64_t{1} << 37) + 1, int64_t{1} << 62});
  RandObj r32 = tarnwick::korurand::NewRandObj(&src32);
  EXPECT_EQ(r32.Float32(), 0.5f);
  EXPECT_EQ(src32.drawn(), 2u);
}

std::vector<uint8_t> readBytes(RandObj& r, std::size_t n) {
  std::vector<uint8_t> b(n);
  EXPECT_EQ(r.Read(b), n);
  return b;
}

TEST(Read, SevenBytesPerWordAndPendingBytesCarryOver) {
  const std::vector<uint8_t> stream = {0x4d, 0x4e, 0x63, 0x49, 0x34, 0xfb, 0x26, 0xa8, 0xa4, 0xdc};
  Seeded s;
  EXPECT_EQ(readBytes(s.r, 10), stream);
  EXPECT_EQ(s.r.readPos, 4);

  Seeded t;
  EXPECT_EQ(readBytes(t.r, 3), std::vector<uint8_t>(stream.begin(), stream.begin() + 3));
  EXPECT_EQ(readBytes(t.r, 5), std::vector<uint8_t>(stream.begin() + 3, stream.begin() + 8));
  EXPECT_TRUE(readBytes(t.r, 0).empty());
  EXPECT_EQ(readBytes(t.r, 2), std::vector<uint8_t>(stream.begin() + 8, stream.end()));

  // Reseeding drops the pending bytes: the stream starts over.
  t.r.Seed(1);
  EXPECT_EQ(t.r.readPos, 0);
  EXPECT_EQ(readBytes(t.r, 4), std::vector<uint8_t>(stream.begin(), stream.begin() + 4));
}

TEST(LockedSource, GivesTheSameDrawsAsAPlainSource) {
  rngSource guarded = tarnwick::korurand::NewSource(99);
  tarnwick::korurand::LockedSource locked(&guarded);
  RandObj l = tarnwick::korurand::NewRandObj(&locked);
  ASSERT_NE(l.s64, nullptr);

  l.Seed(1);
  Seeded plain;
  EXPECT_EQ(readBytes(l, 3), readBytes(plain.r, 3));
  EXPECT_EQ(l.readPos, 4);
  EXPECT_EQ(l.Int63n(kMax), plain.r.Int63n(kMax));
  EXPECT_EQ(l.Uint64(), plain.r.Uint64());
  l.Seed(1);  // through seedPos: pending bytes dropped under the lock
  EXPECT_EQ(l.readPos, 0);
  plain.r.Seed(1);
  EXPECT_EQ(readBytes(l, 9), readBytes(plain.r, 9));
}

TEST(LockedSource, ConcurrentDrawsHandOutEachWordOnce) {
  rngSource guarded = tarnwick::korurand::NewSource(1);
  tarnwick::korurand::LockedSource locked(&guarded);
  RandObj shared = tarnwick::korurand::NewRandObj(&locked);

  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        got[t].push_back(shared.Int63());
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }

  std::vector<int64_t> all;
  for (const auto& g : got) {
    all.insert(all.end(), g.begin(), g.end());
  }
  rngSource ref = tarnwick::korurand::NewSource(1);
  std::vector<int64_t> want(kThreads * kEach);
  for (int64_t& w : want) {
    w = ref.Int63();
  }
  std::sort(all.begin(), all.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);
}

TEST(GlobalRand, IsALockedSourceSeededWithOne) {
  auto* locked =
      dynamic_cast<tarnwick::korurand::LockedSource*>(tarnwick::korurand::globalRand.src);
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(tarnwick::korurand::globalRand.s64, locked);
  const rngSource fresh = tarnwick::korurand::NewSource(1);
  EXPECT_EQ(locked->src->tap, fresh.tap);
  EXPECT_EQ(locked->src->feed, fresh.feed);
  EXPECT_EQ(std::memcmp(locked->src->vec, fresh.vec, sizeof fresh.vec), 0);
}

TEST(DrawsDeathTest, BadBoundsAreFatalWithTheirOwnMessage) {
  struct Case {
    const char* message;
    std::function<void(RandObj&)> draw;
  };
  const Case cases[] = {
      {"invalid argument to Int63n", [](RandObj& r) { r.Int63n(0); }},
      {"invalid argument to Int63n", [](RandObj& r) { r.Int63n(-5); }},
      {"invalid argument to Int31n", [](RandObj& r) { r.Int31n(0); }},
      {"invalid argument to Intn", [](RandObj& r) { r.Intn(0); }},
      {"invalid argument to Shuffle", [](RandObj& r) { r.Shuffle(-1, [](int64_t, int64_t) {}); }},
      {"invalid argument to Perm", [](RandObj& r) { r.Perm(-1); }},
  };
  for (const Case& c : cases) {
    Seeded s;
    EXPECT_DEATH(c.draw(s.r), c.message);
  }
}

}  // namespace
