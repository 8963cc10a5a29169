#include "crypto/sha3/sha3.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tarnwick::sha3 {

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

inline uint64_t load64le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void store64le(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// XORs a block of rate bytes (a multiple of 8) into the first rate/8 lanes.
inline void xorIn(uint64_t a[25], const uint8_t* block, int rate) {
  for (int i = 0; i < rate / 8; ++i) a[i] ^= load64le(block + 8 * i);
}

// Copies the first n bytes (n <= 200) of the state out in little-endian lane order.
inline void copyOut(const uint64_t a[25], uint8_t* out, int n) {
  int i = 0;
  for (; 8 * i + 8 <= n; ++i) store64le(out + 8 * i, a[i]);
  if (8 * i < n) {
    uint8_t tail[8];
    store64le(tail, a[i]);
    std::memcpy(out + 8 * i, tail, n - 8 * i);
  }
}

}  // namespace

// One round from lanes A.. into lanes E.. . Lane names: row b, g, k, m, s is y = 0..4, column
// a, e, i, o, u is x = 0..4. Each output row gathers its five inputs after theta, rotated by
// their rho offsets in pi order, then applies chi; iota goes into lane (0, 0).
#define TARNWICK_KECCAK_ROUND(A, E, rc)                        \
  do {                                                         \
    const uint64_t c0 = A##ba ^ A##ga ^ A##ka ^ A##ma ^ A##sa; \
    const uint64_t c1 = A##be ^ A##ge ^ A##ke ^ A##me ^ A##se; \
    const uint64_t c2 = A##bi ^ A##gi ^ A##ki ^ A##mi ^ A##si; \
    const uint64_t c3 = A##bo ^ A##go ^ A##ko ^ A##mo ^ A##so; \
    const uint64_t c4 = A##bu ^ A##gu ^ A##ku ^ A##mu ^ A##su; \
    const uint64_t d0 = c4 ^ std::rotl(c1, 1);                 \
    const uint64_t d1 = c0 ^ std::rotl(c2, 1);                 \
    const uint64_t d2 = c1 ^ std::rotl(c3, 1);                 \
    const uint64_t d3 = c2 ^ std::rotl(c4, 1);                 \
    const uint64_t d4 = c3 ^ std::rotl(c0, 1);                 \
    uint64_t b0, b1, b2, b3, b4;                               \
    b0 = A##ba ^ d0;                                           \
    b1 = std::rotl(A##ge ^ d1, 44);                            \
    b2 = std::rotl(A##ki ^ d2, 43);                            \
    b3 = std::rotl(A##mo ^ d3, 21);                            \
    b4 = std::rotl(A##su ^ d4, 14);                            \
    E##ba = b0 ^ (~b1 & b2) ^ (rc);                            \
    E##be = b1 ^ (~b2 & b3);                                   \
    E##bi = b2 ^ (~b3 & b4);                                   \
    E##bo = b3 ^ (~b4 & b0);                                   \
    E##bu = b4 ^ (~b0 & b1);                                   \
    b0 = std::rotl(A##bo ^ d3, 28);                            \
    b1 = std::rotl(A##gu ^ d4, 20);                            \
    b2 = std::rotl(A##ka ^ d0, 3);                             \
    b3 = std::rotl(A##me ^ d1, 45);                            \
    b4 = std::rotl(A##si ^ d2, 61);                            \
    E##ga = b0 ^ (~b1 & b2);                                   \
    E##ge = b1 ^ (~b2 & b3);                                   \
    E##gi = b2 ^ (~b3 & b4);                                   \
    E##go = b3 ^ (~b4 & b0);                                   \
    E##gu = b4 ^ (~b0 & b1);                                   \
    b0 = std::rotl(A##be ^ d1, 1);                             \
    b1 = std::rotl(A##gi ^ d2, 6);                             \
    b2 = std::rotl(A##ko ^ d3, 25);                            \
    b3 = std::rotl(A##mu ^ d4, 8);                             \
    b4 = std::rotl(A##sa ^ d0, 18);                            \
    E##ka = b0 ^ (~b1 & b2);                                   \
    E##ke = b1 ^ (~b2 & b3);                                   \
    E##ki = b2 ^ (~b3 & b4);                                   \
    E##ko = b3 ^ (~b4 & b0);                                   \
    E##ku = b4 ^ (~b0 & b1);                                   \
    b0 = std::rotl(A##bu ^ d4, 27);                            \
    b1 = std::rotl(A##ga ^ d0, 36);                            \
    b2 = std::rotl(A##ke ^ d1, 10);                            \
    b3 = std::rotl(A##mi ^ d2, 15);                            \
    b4 = std::rotl(A##so ^ d3, 56);                            \
    E##ma = b0 ^ (~b1 & b2);                                   \
    E##me = b1 ^ (~b2 & b3);                                   \
    E##mi = b2 ^ (~b3 & b4);                                   \
    E##mo = b3 ^ (~b4 & b0);                                   \
    E##mu = b4 ^ (~b0 & b1);                                   \
    b0 = std::rotl(A##bi ^ d2, 62);                            \
    b1 = std::rotl(A##go ^ d3, 55);                            \
    b2 = std::rotl(A##ku ^ d4, 39);                            \
    b3 = std::rotl(A##ma ^ d0, 41);                            \
    b4 = std::rotl(A##se ^ d1, 2);                             \
    E##sa = b0 ^ (~b1 & b2);                                   \
    E##se = b1 ^ (~b2 & b3);                                   \
    E##si = b2 ^ (~b3 & b4);                                   \
    E##so = b3 ^ (~b4 & b0);                                   \
    E##su = b4 ^ (~b0 & b1);                                   \
  } while (0)

namespace {

// The lanes live in locals so that the compiler keeps them in registers; rounds alternate
// between the a.. and e.. sets, which saves the copy back after each round. The 24-round loop
// stays rolled (two rounds a pass): unrolling it further measured slower, the code no longer
// fitting the decoded-instruction cache.
[[gnu::always_inline]] inline void permuteLanes(uint64_t s[25]) {
  uint64_t aba = s[0], abe = s[1], abi = s[2], abo = s[3], abu = s[4];
  uint64_t aga = s[5], age = s[6], agi = s[7], ago = s[8], agu = s[9];
  uint64_t aka = s[10], ake = s[11], aki = s[12], ako = s[13], aku = s[14];
  uint64_t ama = s[15], ame = s[16], ami = s[17], amo = s[18], amu = s[19];
  uint64_t asa = s[20], ase = s[21], asi = s[22], aso = s[23], asu = s[24];
  uint64_t eba, ebe, ebi, ebo, ebu, ega, ege, egi, ego, egu, eka, eke, eki, eko, eku;
  uint64_t ema, eme, emi, emo, emu, esa, ese, esi, eso, esu;

  for (int r = 0; r < 24; r += 2) {
    TARNWICK_KECCAK_ROUND(a, e, kRoundConstants[r]);
    TARNWICK_KECCAK_ROUND(e, a, kRoundConstants[r + 1]);
  }

  s[0] = aba, s[1] = abe, s[2] = abi, s[3] = abo, s[4] = abu;
  s[5] = aga, s[6] = age, s[7] = agi, s[8] = ago, s[9] = agu;
  s[10] = aka, s[11] = ake, s[12] = aki, s[13] = ako, s[14] = aku;
  s[15] = ama, s[16] = ame, s[17] = ami, s[18] = amo, s[19] = amu;
  s[20] = asa, s[21] = ase, s[22] = asi, s[23] = aso, s[24] = asu;
}

#if defined(__x86_64__) && defined(__GNUC__)
// chi's "~b & c" is one instruction (andn) with BMI1, which saves about a sixth of the time.
// The same source is compiled twice and the variant chosen once from the processor's features.
[[gnu::target("bmi")]] void permuteBmi(uint64_t s[25]) { permuteLanes(s); }
// Zero (the portable path) until set during start-up, so even an early caller is served.
const bool kHasBmi = (__builtin_cpu_init(), __builtin_cpu_supports("bmi"));
#endif

}  // namespace

void detail::KeccakF1600Portable(uint64_t s[25]) { permuteLanes(s); }

void KeccakF1600(uint64_t s[25]) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (kHasBmi) {
    permuteBmi(s);
    return;
  }
#endif
  detail::KeccakF1600Portable(s);
}

#undef TARNWICK_KECCAK_ROUND

void Keccak256(const uint8_t* data, size_t len, uint8_t out[32]) {
  constexpr size_t kRate = 136;
  uint64_t a[25] = {};
  while (len >= kRate) {
    xorIn(a, data, kRate);
    KeccakF1600(a);
    data += kRate;
    len -= kRate;
  }
  uint8_t block[kRate] = {};
  if (len > 0) std::memcpy(block, data, len);
  block[len] ^= 0x01;
  block[kRate - 1] ^= 0x80;
  xorIn(a, block, kRate);
  KeccakF1600(a);
  copyOut(a, out, 32);
}

State::State(int rate, int outputLen, uint8_t dsbyte)
    : a_{},
      storage_{},
      bufStart_(0),
      bufLen_(0),
      rate_(rate),
      outputLen_(outputLen),
      dsbyte_(dsbyte),
      direction_(SpongeDirection::SpongeAbsorbing) {}

void State::Reset() {
  std::memset(a_, 0, sizeof a_);
  bufStart_ = 0;
  bufLen_ = 0;
  direction_ = SpongeDirection::SpongeAbsorbing;
}

void State::permute() {
  if (direction_ == SpongeDirection::SpongeAbsorbing) {
    xorIn(a_, storage_ + bufStart_, rate_);
    bufStart_ = 0;
    bufLen_ = 0;
    KeccakF1600(a_);
  } else {
    KeccakF1600(a_);
    bufStart_ = 0;
    bufLen_ = rate_;
    copyOut(a_, storage_, rate_);
  }
}

void State::padAndPermute(uint8_t d) {
  // While absorbing, buf always starts at storage_[0] and holds fewer than rate bytes.
  uint8_t* buf = storage_ + bufStart_;
  buf[bufLen_] = d;
  std::memset(buf + bufLen_ + 1, 0, rate_ - bufLen_ - 1);
  buf[rate_ - 1] ^= 0x80;
  bufLen_ = rate_;
  permute();
  direction_ = SpongeDirection::SpongeSqueezing;
  bufStart_ = 0;
  bufLen_ = rate_;
  copyOut(a_, storage_, rate_);
}

size_t State::Write(std::span<const uint8_t> p) {
  if (direction_ != SpongeDirection::SpongeAbsorbing) {
    std::fputs("sha3: write to sponge after read\n", stderr);
    std::abort();
  }
  const size_t written = p.size();
  const uint8_t* data = p.data();
  size_t len = p.size();
  while (len > 0) {
    if (bufLen_ == 0 && len >= static_cast<size_t>(rate_)) {
      xorIn(a_, data, rate_);
      KeccakF1600(a_);
      data += rate_;
      len -= rate_;
    } else {
      size_t todo = std::min(static_cast<size_t>(rate_ - bufLen_), len);
      std::memcpy(storage_ + bufStart_ + bufLen_, data, todo);
      bufLen_ += static_cast<int>(todo);
      data += todo;
      len -= todo;
      if (bufLen_ == rate_) permute();
    }
  }
  return written;
}

size_t State::Read(std::span<uint8_t> out) {
  if (direction_ == SpongeDirection::SpongeAbsorbing) padAndPermute(dsbyte_);
  uint8_t* dst = out.data();
  size_t need = out.size();
  while (need > 0) {
    size_t n = std::min(static_cast<size_t>(bufLen_), need);
    std::memcpy(dst, storage_ + bufStart_, n);
    bufStart_ += static_cast<int>(n);
    bufLen_ -= static_cast<int>(n);
    dst += n;
    need -= n;
    if (bufLen_ == 0) permute();
  }
  return out.size();
}

std::vector<uint8_t> State::Sum(std::span<const uint8_t> b) const {
  State dup = *this;
  std::vector<uint8_t> out(b.begin(), b.end());
  out.resize(b.size() + outputLen_);
  dup.Read(std::span<uint8_t>(out.data() + b.size(), outputLen_));
  return out;
}

std::unique_ptr<ShakeHash> State::Clone() const { return std::make_unique<State>(*this); }

State New224() { return State(144, 28, 0x06); }
State New256() { return State(136, 32, 0x06); }
State New384() { return State(104, 48, 0x06); }
State New512() { return State(72, 64, 0x06); }
State NewKeccak256() { return State(136, 32, 0x01); }

namespace {

constexpr size_t kHashIDs = 4;

struct Registry {
  std::mutex mu;
  HashConstructor ctors[kHashIDs] = {};
};

template <State (*Make)()>
std::unique_ptr<Hasher> construct() {
  return std::make_unique<State>(Make());
}

// The table is made on first use with the SHA-3 constructors already entered, so a lookup
// finds them even when nothing else of this file was linked in before it.
Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;  // never destroyed: lookups may run during exit
    reg->ctors[static_cast<size_t>(HashID::SHA3_224)] = construct<New224>;
    reg->ctors[static_cast<size_t>(HashID::SHA3_256)] = construct<New256>;
    reg->ctors[static_cast<size_t>(HashID::SHA3_384)] = construct<New384>;
    reg->ctors[static_cast<size_t>(HashID::SHA3_512)] = construct<New512>;
    return reg;
  }();
  return *r;
}

// Start-up registration.
[[maybe_unused]] const bool kRegistered = (registry(), true);

}  // namespace

void RegisterHash(HashID id, HashConstructor ctor) {
  auto idx = static_cast<size_t>(id);
  if (idx >= kHashIDs) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.ctors[idx] = ctor;
}

HashConstructor LookupHash(HashID id) {
  auto idx = static_cast<size_t>(id);
  if (idx >= kHashIDs) return nullptr;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.ctors[idx];
}

}  // namespace tarnwick::sha3
