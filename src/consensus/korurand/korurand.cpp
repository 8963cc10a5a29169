/*
 * Seeds a 607-word state, steps it one word at a time and turns the words into bounded integers,
 * floats, permutations and bytes. A RandObj draw pulls from its Source; for globalRand that is a
 * LockedSource, which holds its mutex while it steps the rngSource behind it. Draws on one source
 * share one stream, so how many words a draw consumes, redraws included, decides what later draws
 * return. An rngSource needs seeding first, since its default all-zero state yields only zeros.
 */
#include "consensus/korurand/korurand.h"

#include <cstdio>
#include <cstdlib>

namespace tarnwick::korurand {

namespace {

constexpr int kRngLen = 607;
constexpr int kRngTap = 273;
constexpr int64_t kInt63Mask = INT64_MAX;

// The seed every seeding starts from: negatives shifted up by 2^63 - 1 (only -2^63 stays
// negative, as -1, and is not shifted again), then 0 replaced.
int64_t normaliseSeed(int64_t seed) {
  if (seed < 0) {
    seed += INT64_MAX;  // lies in -1..2^63 - 2: cannot overflow
  }
  // Seed -(2^63 - 1) also arrives here as 0, so it gives the same state as seeds 0 and 89482311.
  if (seed == 0) {
    seed = 89482311;
  }
  return seed;
}

// Shifting an unsigned word lets the high bits fall off without signed overflow.
uint64_t shl(int64_t x, int n) { return static_cast<uint64_t>(x) << n; }

// Both seedings share this loop; the second XORs the normalised seed into every step,
// the 30 warm-up steps included.
// Templated on the flag so each seeding compiles to its own straight loop.
template <bool Fork>
void seedState(rngSource& r, int64_t seed) {
  r.tap = 0;
  // The first step moves tap from 0 to 606 and feed from 334 to 333, so it adds vec[606] into
  // vec[333].
  r.feed = kRngLen - kRngTap;
  const int64_t s = normaliseSeed(seed);
  auto step = [=](int64_t x) {
    x = seedrand(x);
    if constexpr (Fork) {
      x ^= s;
    }
    return x;
  };
  int64_t x = s;
  for (int i = -30; i < 0; i++) {
    x = step(x);
  }
  for (int i = 0; i < kRngLen; i++) {
    x = step(x);
    // Each state word takes three consecutive seeding steps, at shifts 40, 20 and 0; their order
    // fixes the state.
    uint64_t u = shl(x, 40);
    x = step(x);
    u ^= shl(x, 20);
    x = step(x);
    u ^= static_cast<uint64_t>(x);
    u ^= static_cast<uint64_t>(kRngCooked[i]);
    r.vec[i] = static_cast<int64_t>(u);
  }
}

// The byte fill of Read, over any source with an Int63 step.
template <class Src>
void fill(Src& src, std::span<uint8_t> p, int64_t& readVal, int8_t& readPos) {
  int64_t val = readVal;
  int8_t pos = readPos;
  for (uint8_t& b : p) {
    // A word is drawn only when a byte needs it, and its top 7 bits are never used. From pos 0, a
    // 10-byte fill draws two words and leaves pos at 4.
    if (pos == 0) {
      val = src.Int63();
      pos = 7;
    }
    b = static_cast<uint8_t>(val);
    val >>= 8;
    pos--;
  }
  readVal = val;
  readPos = pos;
}

}  // namespace

void Fatal(const char* msg) {
  std::fputs(msg, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

void rngSource::Seed(int64_t seed) { seedState<false>(*this, seed); }

void rngSource::Seed_BrambleFork(int64_t seed) { seedState<true>(*this, seed); }

uint64_t rngSource::Uint64() {
  if (--tap < 0) {
    tap += kRngLen;
  }
  if (--feed < 0) {
    feed += kRngLen;
  }
  // The sum wraps modulo 2^64, which signed addition could not do without undefined behaviour.
  const uint64_t v = static_cast<uint64_t>(vec[feed]) + static_cast<uint64_t>(vec[tap]);
  vec[feed] = static_cast<int64_t>(v);
  return v;
}

int64_t rngSource::Int63() { return static_cast<int64_t>(Uint64() & kInt63Mask); }

rngSource NewSource(int64_t seed) {
  rngSource r;
  r.Seed(seed);
  return r;
}

rngSource NewSource_BrambleFork(int64_t seed) {
  rngSource r;
  r.Seed_BrambleFork(seed);
  return r;
}

int64_t LockedSource::Int63() {
  std::lock_guard<std::mutex> g(lk);
  return src->Int63();
}

uint64_t LockedSource::Uint64() {
  std::lock_guard<std::mutex> g(lk);
  return src->Uint64();
}

void LockedSource::Seed(int64_t seed) {
  std::lock_guard<std::mutex> g(lk);
  src->Seed(seed);
}

// Works on src directly, because calling the locking Seed here would take the non-recursive mutex
// twice.
void LockedSource::seedPos(int64_t seed, int8_t& readPos) {
  std::lock_guard<std::mutex> g(lk);
  src->Seed(seed);
  readPos = 0;
}

void LockedSource::read(std::span<uint8_t> p, int64_t& readVal, int8_t& readPos) {
  std::lock_guard<std::mutex> g(lk);
  fill(*src, p, readVal, readPos);
}

RandObj NewRandObj(Source* src) {
  RandObj r;
  r.src = src;
  r.s64 = dynamic_cast<Source64*>(src);
  return r;
}

int64_t RandObj::Int63() { return src->Int63(); }

int64_t RandObj::Int63n(int64_t n) {
  if (n <= 0) {
    Fatal("invalid argument to Int63n");
  }
  // For a power of two the low bits are already uniform, so one word is enough; n = 1 returns 0
  // but still consumes it.
  if ((n & (n - 1)) == 0) {
    return Int63() & (n - 1);
  }
  // Reject the top 2^63 mod n words so that every residue is equally likely. Each redraw
  // consumes a word of the sequence.
  const uint64_t r = (uint64_t{1} << 63) % static_cast<uint64_t>(n);
  const int64_t max = static_cast<int64_t>(static_cast<uint64_t>(INT64_MAX) - r);
  int64_t v = Int63();
  while (v > max) {
    v = Int63();
  }
  return v % n;
}

uint32_t RandObj::Uint32() { return static_cast<uint32_t>(Int63() >> 31); }

uint64_t RandObj::Uint64() {
  if (s64 != nullptr) {
    return s64->Uint64();
  }
  const uint64_t a = static_cast<uint64_t>(Int63());
  const uint64_t b = static_cast<uint64_t>(Int63());
  // The low half is bits 31..62 of the first word, the high half is the low 32 bits of the second.
  return (a >> 31) | (b << 32);
}

int32_t RandObj::Int31() { return static_cast<int32_t>(Int63() >> 32); }

int64_t RandObj::Int() { return Int63() & kInt63Mask; }

int32_t RandObj::Int31n(int32_t n) {
  if (n <= 0) {
    Fatal("invalid argument to Int31n");
  }
  if ((n & (n - 1)) == 0) {
    return Int31() & (n - 1);
  }
  const uint32_t r = (uint32_t{1} << 31) % static_cast<uint32_t>(n);
  // max + 1 is a multiple of n. For n = 3, r is 2 and max is 2147483645, leaving 2147483646
  // accepted values, 715827882 per residue.
  const int32_t max = static_cast<int32_t>(static_cast<uint32_t>(INT32_MAX) - r);
  int32_t v = Int31();
  while (v > max) {
    v = Int31();
  }
  return v % n;
}

int32_t RandObj::int31n(int32_t n) {
  const uint32_t un = static_cast<uint32_t>(n);
  uint32_t v = Uint32();
  uint64_t prod = uint64_t{v} * un;
  uint32_t low = static_cast<uint32_t>(prod);
  // thresh is below n, so a low half of n or more is accepted without the division. For n = 6
  // thresh is 4, and v = 0 gives low 0 and is redrawn.
  if (low < un) {
    const uint32_t thresh = (0 - un) % un;  // (2^32 - n) mod n
    while (low < thresh) {
      v = Uint32();
      prod = uint64_t{v} * un;
      low = static_cast<uint32_t>(prod);
    }
  }
  return static_cast<int32_t>(prod >> 32);
}

int64_t RandObj::Intn(int64_t n) {
  if (n <= 0) {
    Fatal("invalid argument to Intn");
  }
  if (n <= INT32_MAX) {
    return Int31n(static_cast<int32_t>(n));
  }
  return Int63n(n);
}

double RandObj::Float64() {
  // Words from 2^63 - 512 up round to 2^63, which would give 1.0: redraw those.
  for (;;) {
    const double f = static_cast<double>(Int63()) * 0x1p-63;
    if (f != 1.0) {
      return f;
    }
  }
}

float RandObj::Float32() {
  for (;;) {
    const float f = static_cast<float>(Float64());
    if (f != 1.0f) {
      return f;
    }
  }
}

std::vector<int64_t> RandObj::Perm(int64_t n) {
  if (n < 0) {
    Fatal("invalid argument to Perm");
  }
  std::vector<int64_t> m(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; i++) {
    // The draw for i = 0 can only give 0 but still consumes a word, so skipping it would shift the
    // sequence.
    const int64_t j = Intn(i + 1);
    // The old m[j] must move to slot i before i overwrites it; when j equals i the copy has no
    // effect.
    m[static_cast<std::size_t>(i)] = m[static_cast<std::size_t>(j)];
    m[static_cast<std::size_t>(j)] = i;
  }
  return m;
}

std::size_t RandObj::Read(std::span<uint8_t> p) {
  // The locked path keeps the bytes of one Read contiguous in the stream and updates readVal and
  // readPos under the same lock.
  if (auto* ls = dynamic_cast<LockedSource*>(src)) {
    ls->read(p, readVal, readPos);
  } else {
    fill(*src, p, readVal, readPos);
  }
  return p.size();
}

void RandObj::Seed(int64_t seed) {
  if (auto* ls = dynamic_cast<LockedSource*>(src)) {
    ls->seedPos(seed, readPos);
    return;
  }
  src->Seed(seed);
  // readVal may stay stale, since the next non-empty Read at position 0 replaces it.
  readPos = 0;
}

namespace {
// Definition order matters: globals in one source file are initialised top to bottom, so the
// source is seeded before the lock wrapper and globalRand refer to it.
rngSource globalSource = NewSource(1);
LockedSource globalLocked(&globalSource);
}  // namespace

RandObj globalRand = NewRandObj(&globalLocked);

}  // namespace tarnwick::korurand
