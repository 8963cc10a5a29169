// The cooked seeding table must be the published one, bit for bit: its entries at both ends
// and the SHA-256 digest of all 607 words as little-endian bytes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "consensus/korurand/korurand.h"

namespace {

// A minimal SHA-256 (FIPS 180-4), enough to digest the table here.
std::string sha256Hex(const std::vector<uint8_t>& msg) {
  static constexpr uint32_t k_[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // n must stay within 1 to 31, because a shift by 32 is undefined; the calls below use 2 to 25.
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };

  std::vector<uint8_t> m = msg;
  // Taken from msg, as the length field counts the message without its padding.
  const uint64_t bits = uint64_t{msg.size()} * 8;
  m.push_back(0x80);
  // Leaves 8 bytes of the last block for the length. "abc" fits in one block, while the table's
  // 4856 bytes end at 56 modulo 64, so the 0x80 byte pushes the padding into another block, 4928
  // bytes in all.
  while (m.size() % 64 != 56) {
    m.push_back(0);
  }
  for (int i = 7; i >= 0; i--) {
    m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }

  for (std::size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) {
      // Words are big-endian. Widening to uint32_t before the shift keeps a high byte out of the
      // sign bit of int.
      w[i] = uint32_t{m[off + 4 * i]} << 24 | uint32_t{m[off + 4 * i + 1]} << 16 |
             uint32_t{m[off + 4 * i + 2]} << 8 | uint32_t{m[off + 4 * i + 3]};
    }
    for (int i = 16; i < 64; i++) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // Binds to a copy of h, so the rounds leave the previous state intact for the addition at the
    // end of the block.
    auto [a, b, c, d, e, f, g, hh] = h;
    for (int i = 0; i < 64; i++) {
      const uint32_t t1 =
          hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k_[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable is read before it is overwritten, and e needs the old d.
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    const std::array<uint32_t, 8> add = {a, b, c, d, e, f, g, hh};
    for (int i = 0; i < 8; i++) {
      h[i] += add[i];
    }
  }

  std::string out;
  // Eight hex digits and the terminating zero; %08x keeps leading zeros, so the digest has 64
  // characters.
  char buf[9];
  for (uint32_t v : h) {
    std::snprintf(buf, sizeof buf, "%08x", v);
    out += buf;
  }
  return out;
}

TEST(RngCooked, DigestOfTheWholeTable) {
  // Guards the digest routine itself, so that a failure below points at the table.
  const std::string abc = "abc";
  ASSERT_EQ(sha256Hex({abc.begin(), abc.end()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::vector<uint8_t> bytes;
  for (int64_t v : tarnwick::korurand::kRngCooked) {
    // Unsigned, so that the shifts below work on the plain bit pattern of negative entries; the
    // low byte goes first.
    const auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; i++) {
      bytes.push_back(static_cast<uint8_t>(u >> (8 * i)));
    }
  }
  // 607 entries of 8 bytes each. A wrong count stops here, before the digest is compared.
  ASSERT_EQ(bytes.size(), 4856u);
  EXPECT_EQ(sha256Hex(bytes), "1928503b93a563e491119a5889baba73d1605b90b63634c14a408805797a7c7b");
}

// A digest mismatch cannot say where the table differs; these literals show directly whether
// either end is off or entries have shifted.
TEST(RngCooked, EntriesAtBothEnds) {
  EXPECT_EQ(tarnwick::korurand::kRngCooked[0], -4181792142133755926);
  EXPECT_EQ(tarnwick::korurand::kRngCooked[1], -4576982950128230565);
  EXPECT_EQ(tarnwick::korurand::kRngCooked[2], 1395769623340756751);
  EXPECT_EQ(tarnwick::korurand::kRngCooked[3], 5333664234075297259);
  EXPECT_EQ(tarnwick::korurand::kRngCooked[605], 9103922860780351547);
  EXPECT_EQ(tarnwick::korurand::kRngCooked[606], 4152330101494654406);
}

}  // namespace
