// The consensus random generator: an additive lagged Fibonacci source (lags 607 and 273) with
// its two seedings, and the draws built on it. Every bit of this sequence is consensus data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace tarnwick::korurand {

// The fixed 607-word table mixed into the state while seeding (entry i into vec[i]).
extern const int64_t kRngCooked[607];

// One seeding step on signed 64-bit wrapping arithmetic with truncating division:
// hi = x / 6, lo = x - 6*hi, y = 44485709377909*lo - 14560720443202*hi, then y += 2^48 once if
// y < 0 (y may stay negative). Not equivalent to a modular product; keep it literal.
inline int64_t seedrand(int64_t x) {
  constexpr uint64_t A = 44485709377909ULL;
  constexpr uint64_t B = 14560720443202ULL;  // 2^48 - 6*A
  const int64_t hi = x / 6;
  const int64_t lo = x - 6 * hi;  // |6*hi| <= |x|: cannot overflow
  // The products and the difference wrap modulo 2^64: done on unsigned words.
  uint64_t y = A * static_cast<uint64_t>(lo) - B * static_cast<uint64_t>(hi);
  // The correction, once, when the signed result is negative (written branch-free: the
  // branch is taken about half the time and would mispredict).
  y += (0 - (y >> 63)) & (uint64_t{1} << 48);
  return static_cast<int64_t>(y);
}

// A source of non-negative 63-bit values.
class Source {
 public:
  virtual ~Source() = default;
  // Advances one step and returns a value in [0, 2^63 - 1].
  virtual int64_t Int63() = 0;
  // Reseeds the whole state.
  virtual void Seed(int64_t seed) = 0;
};

// A source that can also hand out all 64 bits of a step.
class Source64 : public Source {
 public:
  // Advances one step and returns all 64 bits of the new word.
  virtual uint64_t Uint64() = 0;
};

// The lagged Fibonacci source. A fixed-size record owning no other memory, with no lock: one
// thread at a time. The fields are public so that states can be compared bit for bit.
class rngSource final : public Source64 {
 public:
  int64_t tap = 0;   // position of the lag-273 summand, 0..606
  int64_t feed = 0;  // position of the lag-607 summand, receives the sum, 0..606
  int64_t vec[607] = {};

  // The first seeding: overwrites the whole state from seed.
  void Seed(int64_t seed) override;
  // The second seeding: as Seed, but every seeding step is XORed with the normalised seed.
  void Seed_BrambleFork(int64_t seed);
  // One step, the new word with bit 63 cleared (the state keeps all 64 bits).
  int64_t Int63() override;
  // One step, all 64 bits of the new word.
  uint64_t Uint64() override;
};

// A source seeded with Seed(seed).
rngSource NewSource(int64_t seed);
// A source seeded with Seed_BrambleFork(seed).
rngSource NewSource_BrambleFork(int64_t seed);

// A mutex-guarded rngSource for shared use. It refers to its rngSource and does not own it.
class LockedSource final : public Source64 {
 public:
  explicit LockedSource(rngSource* src) : src(src) {}
  LockedSource(const LockedSource&) = delete;
  LockedSource& operator=(const LockedSource&) = delete;

  int64_t Int63() override;
  uint64_t Uint64() override;
  // Seed (the first seeding) of the guarded source.
  void Seed(int64_t seed) override;
  // Seed of the guarded source and readPos = 0, under one hold of the lock.
  void seedPos(int64_t seed, int8_t& readPos);
  // The whole byte fill of RandObj::Read over the guarded source, under one hold of the lock.
  void read(std::span<uint8_t> p, int64_t& readVal, int8_t& readPos);

  std::mutex lk;
  rngSource* src;
};

// Draws over a Source. Refers to its source and does not own it; no lock of its own.
class RandObj {
 public:
  Source* src = nullptr;
  Source64* s64 = nullptr;  // src again when it offers Uint64, else null
  int64_t readVal = 0;      // bits of the last Read word not yet handed out
  int8_t readPos = 0;       // bytes of readVal still pending, 0..7

  // A value in [0, n); n <= 0 is a fatal caller error. Consensus-critical rejection rule.
  int64_t Int63n(int64_t n);
  // src->Int63().
  int64_t Int63();
  // The bits 31..62 of one Int63 word.
  uint32_t Uint32();
  // One Source64 step when available, else two Int63 words combined.
  uint64_t Uint64();
  // A value in [0, 2^31 - 1]: one Int63 word shifted right by 32.
  int32_t Int31();
  // A non-negative value: one Int63 word.
  int64_t Int();
  // A value in [0, n) by rejection on Int31; n <= 0 is fatal.
  int32_t Int31n(int32_t n);
  // A value in [0, n) by multiply-and-reject on Uint32; n must be at least 1 (not checked).
  int32_t int31n(int32_t n);
  // A value in [0, n): Int31n for n <= 2^31 - 1, else Int63n; n <= 0 is fatal.
  int64_t Intn(int64_t n);
  // A float in [0, 1): Int63 * 2^-63, redrawn when it rounds to 1.0.
  double Float64();
  // A float in [0, 1): Float64 rounded to float, redrawn when it rounds to 1.0.
  float Float32();
  // A permutation of 0..n-1; a negative n is fatal.
  std::vector<int64_t> Perm(int64_t n);
  // Shuffles n elements through swap(i, j); a negative n is fatal.
  template <class Swap>
  void Shuffle(int64_t n, Swap&& swap);
  // Fills all of p, 7 bytes per Int63 word least significant first; pending bytes carry over
  // to the next call. Returns p.size() and never fails.
  std::size_t Read(std::span<uint8_t> p);
  // Reseeds the source with the first seeding and drops pending Read bytes.
  void Seed(int64_t seed);
};

// A RandObj over src (not owned); s64 is set when src offers Uint64.
RandObj NewRandObj(Source* src);

// The package's default generator, over a lockedSource seeded with Seed(1).
extern RandObj globalRand;

// Writes msg and a newline to standard error and aborts: a caller broke a draw's contract.
[[noreturn]] void Fatal(const char* msg);

template <class Swap>
void RandObj::Shuffle(int64_t n, Swap&& swap) {
  if (n < 0) {
    Fatal("invalid argument to Shuffle");
  }
  // Above 2^31 - 1 elements the 63-bit draw is needed; below, the faster 32-bit one.
  int64_t i = n - 1;
  for (; i > (int64_t{1} << 31) - 1 - 1; i--) {
    const int64_t j = Int63n(i + 1);
    swap(i, j);
  }
  for (; i > 0; i--) {
    const int64_t j = int31n(static_cast<int32_t>(i + 1));
    swap(i, j);
  }
}

}  // namespace tarnwick::korurand
