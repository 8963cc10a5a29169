#include "crypto/sha3/sha3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string toHex(std::span<const uint8_t> b) {
  std::string s;
  char buf[3];
  for (uint8_t v : b) {
    std::snprintf(buf, sizeof buf, "%02x", v);
    s += buf;
  }
  return s;
}

// Bytes 0, 1, 2, ... (mod 256): distinct bytes show lane-order and offset mistakes.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string digestHex(tarnwick::sha3::State h, const Bytes& msg) {
  h.Write(msg);
  return toHex(h.Sum());
}

struct Variant {
  const char* name;
  tarnwick::sha3::State (*make)();
  int rate;
  int size;
};

const Variant kVariants[] = {
    {"SHA3-224", tarnwick::sha3::New224, 144, 28},
    {"SHA3-256", tarnwick::sha3::New256, 136, 32},
    {"SHA3-384", tarnwick::sha3::New384, 104, 48},
    {"SHA3-512", tarnwick::sha3::New512, 72, 64},
    {"Keccak-256", tarnwick::sha3::NewKeccak256, 136, 32},
};

// The plain permutation, written from the definitions: rho offsets and round constants are
// generated rather than tabulated, so the fast routine is checked against independent data.
void referenceKeccakF(uint64_t s[25]) {
  auto rot = [](uint64_t v, int n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); };
  int rho[25] = {};
  for (int t = 0, x = 1, y = 0; t < 24; ++t) {
    rho[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  uint8_t lfsr = 1;
  auto rcBit = [&lfsr]() {
    bool bit = lfsr & 1;
    lfsr =
        (lfsr & 0x80) ? static_cast<uint8_t>((lfsr << 1) ^ 0x71) : static_cast<uint8_t>(lfsr << 1);
    return bit;
  };
  for (int round = 0; round < 24; ++round) {
    uint64_t c[5], d[5], b[25];
    for (int x = 0; x < 5; ++x) c[x] = s[x] ^ s[x + 5] ^ s[x + 10] ^ s[x + 15] ^ s[x + 20];
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rot(c[(x + 1) % 5], 1);
    for (int i = 0; i < 25; ++i) s[i] ^= d[i % 5];
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y)
        b[y + 5 * ((2 * x + 3 * y) % 5)] = rot(s[x + 5 * y], rho[x + 5 * y]);
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y)
        s[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
    uint64_t rc = 0;
    for (int j = 0; j < 7; ++j)
      if (rcBit()) rc |= uint64_t{1} << ((1 << j) - 1);
    s[0] ^= rc;
  }
}

TEST(KeccakF1600, MatchesReferencePermutation) {
  uint64_t zero[25] = {};
  tarnwick::sha3::KeccakF1600(zero);
  EXPECT_EQ(zero[0], 0xF1258F7940E1DDE7ULL);  // first lane of the permuted zero state

  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    uint64_t fast[25], portable[25], ref[25];
    for (int i = 0; i < 25; ++i) fast[i] = portable[i] = ref[i] = rng();
    tarnwick::sha3::KeccakF1600(fast);
    tarnwick::sha3::detail::KeccakF1600Portable(portable);
    referenceKeccakF(ref);
    for (int i = 0; i < 25; ++i) {
      ASSERT_EQ(fast[i], ref[i]) << "trial " << trial << " lane " << i;
      ASSERT_EQ(portable[i], ref[i]) << "trial " << trial << " lane " << i;
    }
  }
}

struct Vector {
  int variant;  // index into kVariants
  Bytes msg;
  const char* digest;
};

std::vector<Vector> knownAnswers() {
  const Bytes million(1000000, 'a');
  return {
      // Keccak-256 (domain byte 0x01)
      {4, {}, "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {4, text("abc"), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      {4, pattern(135), "cbdfd9dee5faad3818d6b06f95a219fd290b0e1706f6a82e5a595b9ce9faca62"},
      {4, pattern(136), "7ce759f1ab7f9ce437719970c26b0a66ff11fe3e38e17df89cf5d29c7d7f807e"},
      {4, pattern(137), "ac73d4fae68b8453f764007c1a20ce95994187861f0c3227a3a8e99a73a3b1db"},
      {4, million, "fadae6b49f129bbb812be8407b7b2894f34aecf6dbd1f9b0f0c7e9853098fc96"},
      // SHA3-256
      {1, {}, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {1, text("abc"), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {1, pattern(135), "fded8fd9d6551c601eeb3b7c6bc5e5cfd8aad1d015b7e9aaa9c9b9475231d5e2"},
      {1, pattern(136), "cf3ccff92480a29160c2d38317c430e14749bfee1788106957dfe73f8c4930e5"},
      {1, pattern(137), "ce9d7dc90913ee5d92745019479a5352c6d6279bef18ed07dc0a83ee8084daca"},
      {1, million, "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
      // SHA3-224: around its own rate (144) and around 136
      {0, {}, "6b4e03423667dbb73b6e15454f0eb1abd4597f9a1b078e3f5b5a6bc7"},
      {0, text("abc"), "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"},
      {0, pattern(135), "3174e5126280625ecdfdb238d6a10d1c8b071031870ed197640cad90"},
      {0, pattern(136), "5d633f7e245e4338fa2698ef8b0cf98b129b5cc99622f770e3ba0cb6"},
      {0, pattern(137), "7098ddcff44c0ae3e0802d8d60fe7bea8d0d3219ce28660af1aee40c"},
      {0, pattern(143), "64d0e8a1be3cf30ef6727b30a6e428f7f068d44634c943d277ad8e7f"},
      {0, pattern(144), "5be75e6a08f19913a1d8036c056cc4556b98dc90aeca3f2a0664dedc"},
      {0, pattern(145), "90b861ac1b1598459ad8337afa9933ce2f1a6f972c57daf8fc2737e4"},
      {0, million, "d69335b93325192e516a912e6d19a15cb51c6ed5c15243e7a7fd653c"},
      // SHA3-384: around its own rate (104) and around 136
      {2,
       {},
       "0c63a75b845e4f7d01107d852e4c2485c51a50aaaa94fc61995e71bbee983a2ac3713831264adb47fb6bd1e058d"
       "5f004"},
      {2, text("abc"),
       "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf2283"
       "76d25"},
      {2, pattern(103),
       "1f91ee551ad18f268876d1fc262f137fe196580216c5193819a95ec5222537d2a658dd129c3d8080e65ec7460f1"
       "f4704"},
      {2, pattern(104),
       "5b8d0d5cf8b41be507be8fcbfcbdbac3a28eb368d430fed6780aaa78a93a8da4a6c50485949ca344f228be91a96"
       "005a3"},
      {2, pattern(105),
       "4a2f0a8f2f1f4cc4605cc2537e0be28cf8b465c30f0a54b494a7128ec54ee4e85706b5e47a5697344d15cbf8568"
       "0cd40"},
      {2, pattern(135),
       "25d2be1f5a681f8135992e0cc18a7b0758d1a880eb3c64d9c722f80d68b744bb3a89c223a0c38164cf4a423f91f"
       "8a533"},
      {2, pattern(136),
       "ced899b993a69f66251a7872fbb87f8be5967857b2693e3feb032b3440dd94b78cab782debfa10956642ae536a8"
       "241e9"},
      {2, pattern(137),
       "ef446c45f31f98fe3aa92392ee4198d8c797128cb87da84ad008aad1e1d972d0c6d98ef74e99b4bc5b97ae92be5"
       "3ee27"},
      {2, million,
       "eee9e24d78c1855337983451df97c8ad9eedf256c6334f8e948d252d5e0e76847aa0774ddb90a842190d2c558b4"
       "b8340"},
      // SHA3-512: around its own rate (72) and around 136
      {3,
       {},
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3"
       "ac558f500199d95b6d3e301758586281dcd26"},
      {3, text("abc"),
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e"
       "3934057340b4cf408d5a56592f8274eec53f0"},
      {3, pattern(71),
       "3ccc850d53a1287af7b4560b2ef0d43eb5d9a80d62a0e9cf1dbc040135921104d4395168e90bfc871773ebb34bc"
       "a1bd67056e1cc7dc7a48ff7c3167d389f117c"},
      {3, pattern(72),
       "5d63f2bbe971a983ac6847480106e4e1264ee3a0befd79954914e1d86e795b2e18238f12fc5e46cb9cc78efdec6"
       "10a93647cc04e1c23d8caaa6a58c21dd26c07"},
      {3, pattern(73),
       "921d9b7b2b0f3066a1646dbb058c979cb3925dec0f8c269faaa7f9648e73465ae55ec527257d5d5e1cfdbf5d679"
       "9bea1004b6186f5108c74e3b92fe924166558"},
      {3, pattern(135),
       "d942df0df09ac042cd3b641144c98d8fda0980bb037fc5c0e7f2e9a073b073dc4bb8a8c1f4cb5b45f5805c65237"
       "41ed0571d6779b15829b2faa280fc60b50645"},
      {3, pattern(136),
       "ad8edff4f1b7aa1c63bbe49728ab9b165f7245b3d7102e6f99c261fc15d2d0bf6afef6a491720454a1349fbf5d8"
       "48854875ac83a1156fd7f6e2a37af26c07fb2"},
      {3, pattern(137),
       "3f827e5d7ddbd54ea1dba28cae0154eb5ff8d8d973770865861b7cdf5f091040889d55c0e74b672cead274fac1d"
       "4a559fd9185be898ab8969b5e78681527660d"},
      {3, million,
       "3c3a876da14034ab60627c077bb98f7e120a2a5370212dffb3385a18d4f38859ed311d0a9d5141ce9cc5c66ee68"
       "9b266a8aa18ace8282a0e0db596c90b0a7b87"},
  };
}

TEST(Sponge, KnownAnswers) {
  for (const Vector& v : knownAnswers()) {
    const Variant& var = kVariants[v.variant];
    SCOPED_TRACE(std::string(var.name) + ", " + std::to_string(v.msg.size()) + " bytes");
    tarnwick::sha3::State h = var.make();
    EXPECT_EQ(h.BlockSize(), var.rate);
    EXPECT_EQ(h.Size(), var.size);
    EXPECT_EQ(digestHex(h, v.msg), v.digest);
    if (v.variant == 4) {
      uint8_t out[32];
      tarnwick::sha3::Keccak256(v.msg.data(), v.msg.size(), out);
      EXPECT_EQ(toHex(out), v.digest);
    }
  }
}

TEST(Sponge, SumAppendsToItsArgument) {
  tarnwick::sha3::State h = tarnwick::sha3::NewKeccak256();
  h.Write("abc");
  Bytes prefix = {0xde, 0xad};
  Bytes out = h.Sum(prefix);
  ASSERT_EQ(out.size(), 34u);
  EXPECT_EQ(toHex(out), "dead4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

TEST(Sponge, SplitWritesGiveTheSameDigest) {
  const Bytes msg = pattern(300);
  for (const Variant& var : kVariants) {
    SCOPED_TRACE(var.name);
    const std::string want = digestHex(var.make(), msg);
    std::span<const uint8_t> all(msg);
    for (size_t i = 0; i <= msg.size(); ++i) {
      tarnwick::sha3::State h = var.make();
      h.Write(all.first(i));
      h.Write(all.subspan(i));
      ASSERT_EQ(toHex(h.Sum()), want) << "split at " << i;
    }
  }
  // Three pieces at every pair of offsets, and many small pieces, for the miner's variant.
  const std::string want = digestHex(tarnwick::sha3::NewKeccak256(), msg);
  std::span<const uint8_t> all(msg);
  for (size_t i = 0; i <= msg.size(); ++i) {
    for (size_t j = i; j <= msg.size(); ++j) {
      tarnwick::sha3::State h = tarnwick::sha3::NewKeccak256();
      h.Write(all.subspan(0, i));
      h.Write(all.subspan(i, j - i));
      h.Write(all.subspan(j));
      ASSERT_EQ(toHex(h.Sum()), want) << "splits at " << i << ", " << j;
    }
  }
  tarnwick::sha3::State h = tarnwick::sha3::NewKeccak256();
  for (uint8_t byte : msg) h.Write(std::span<const uint8_t>(&byte, 1));
  EXPECT_EQ(toHex(h.Sum()), want);
}

TEST(Sponge, SumLeavesTheSpongeAbsorbing) {
  tarnwick::sha3::State h = tarnwick::sha3::NewKeccak256();
  h.Write("ab");
  const Bytes first = h.Sum();
  EXPECT_EQ(h.Sum(), first);
  h.Write("c");  // goes on extending "ab"
  EXPECT_EQ(toHex(h.Sum()), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

TEST(Sponge, ReadStreamsAcrossBlocksAndClonesAreIndependent) {
  for (const Variant& var : kVariants) {
    SCOPED_TRACE(var.name);
    tarnwick::sha3::State whole = var.make();
    whole.Write("abc");
    const Bytes digest = whole.Sum();
    Bytes stream(3 * 168 + 5);
    whole.Read(stream);
    // The digest is the start of the output stream.
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), stream.begin()));

    // Reading in odd-sized pieces, with a clone taken mid-stream, gives the same stream.
    tarnwick::sha3::State pieces = var.make();
    pieces.Write("abc");
    Bytes got(stream.size());
    size_t at = 0;
    std::unique_ptr<tarnwick::sha3::ShakeHash> clone;
    size_t cloneAt = 0;
    for (size_t step = 1; at < got.size(); step = step * 3 % 97 + 1) {
      size_t n = std::min(step, got.size() - at);
      pieces.Read(std::span<uint8_t>(got.data() + at, n));
      at += n;
      if (!clone && at > static_cast<size_t>(var.rate)) {
        clone = pieces.Clone();
        cloneAt = at;
      }
    }
    EXPECT_EQ(got, stream);
    ASSERT_TRUE(clone);
    Bytes rest(stream.size() - cloneAt);
    clone->Read(rest);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), stream.begin() + cloneAt));
  }
}

TEST(Sponge, SqueezingPermutesBetweenOutputBlocks) {
  // Keccak-256 of "abc" read on past its rate of 136: bytes 128..143 straddle the first
  // squeeze permutation, bytes 264..279 the second.
  tarnwick::sha3::State h = tarnwick::sha3::NewKeccak256();
  h.Write("abc");
  Bytes out(300);
  h.Read(out);
  EXPECT_EQ(toHex(std::span<const uint8_t>(out).subspan(128, 16)),
            "1ea19ef61a1087425ad65bc7a2f99dea");
  EXPECT_EQ(toHex(std::span<const uint8_t>(out).subspan(264, 16)),
            "d3ed4ad423bb9a32b0077e4f4d7d3173");
}

TEST(Sponge, ResetStartsOverWithTheSameParameters) {
  tarnwick::sha3::State h = tarnwick::sha3::New384();
  h.Write(pattern(500));
  Bytes sink(10);
  h.Read(sink);
  h.Reset();
  EXPECT_EQ(h.BlockSize(), 104);
  EXPECT_EQ(h.Size(), 48);
  h.Write("abc");  // writable again
  EXPECT_EQ(toHex(h.Sum()),
            "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1ed"
            "f228376d25");
}

TEST(SpongeDeathTest, WriteAfterReadAborts) {
  EXPECT_DEATH(
      {
        tarnwick::sha3::State h = tarnwick::sha3::NewKeccak256();
        h.Write("abc");
        uint8_t out[1];
        h.Read(out);
        h.Write("d");
      },
      "sha3: write to sponge after read");
}

TEST(Keccak256, MatchesTheSponge) {
  const Bytes msg = pattern(600);
  for (size_t len = 0; len <= msg.size(); ++len) {
    tarnwick::sha3::State h = tarnwick::sha3::NewKeccak256();
    h.Write(std::span<const uint8_t>(msg.data(), len));
    uint8_t out[32];
    tarnwick::sha3::Keccak256(msg.data(), len, out);
    ASSERT_EQ(toHex(out), toHex(h.Sum())) << len << " bytes";
  }
}

TEST(HashTable, SHA3ConstructorsAreRegistered) {
  const struct {
    tarnwick::sha3::HashID id;
    int variant;
  } cases[] = {{tarnwick::sha3::HashID::SHA3_224, 0},
               {tarnwick::sha3::HashID::SHA3_256, 1},
               {tarnwick::sha3::HashID::SHA3_384, 2},
               {tarnwick::sha3::HashID::SHA3_512, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(kVariants[c.variant].name);
    tarnwick::sha3::HashConstructor ctor = tarnwick::sha3::LookupHash(c.id);
    ASSERT_NE(ctor, nullptr);
    std::unique_ptr<tarnwick::sha3::Hasher> h = ctor();
    h->Write(text("abc"));
    EXPECT_EQ(toHex(h->Sum()), digestHex(kVariants[c.variant].make(), text("abc")));
    EXPECT_EQ(h->Size(), kVariants[c.variant].size);
  }
}

}  // namespace
