/*
 * Pins down how the 20-byte Address and the 32-byte Hash turn into text, bytes and big integers
 * and back, and how contract addresses are derived. Most tests walk a table of inputs and expected
 * results, with the input as a trace so that a failure names its row. An empty err field marks a
 * row that must succeed; otherwise message and, for addresses, error code are compared exactly, so
 * rewording an error breaks these tests. The constants built from kDigits serve as the valid
 * sample address throughout.
 */
#include "common/types.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tarnwick::common::Address;
using tarnwick::common::Hash;
using Bytes = std::vector<uint8_t>;

// An address from 40 hex digits (no prefix).
Address addr(std::string_view digits) {
  // Needs at least 40 digits: a shorter text makes substr or stoul throw, and digits past the 40th
  // are ignored.
  Address a;
  for (size_t i = 0; i < 20; ++i)
    a.b[i] = static_cast<uint8_t>(std::stoul(std::string(digits.substr(2 * i, 2)), nullptr, 16));
  return a;
}

// Must stay above kAddr: constants in one file are initialised in order of definition, and kAddr
// reads this string.
const std::string kDigits = "01dfdbe4d921d507032cb83ee04bb7efc4fd9a51";
const Address kAddr = addr(kDigits);
const std::string kZeros40(40, '0');

// The expected types are the low four bits of the last byte, except that reserved addresses give
// 16. The ShardOld column agrees with the sum of the first 18 bytes plus the last two as a
// big-endian number shifted right by 4, all modulo 4, plus 1. For the tail 04ff that is 0x4f = 79,
// 79 % 4 = 3, so 4.
TEST(Address, ShardTypeAndReservedRange) {
  const struct {
    const char* digits;
    uint64_t shard, shardOld;
    tarnwick::common::AddressType type;
    bool reserved;
  } cases[] = {
      {"01dfdbe4d921d507032cb83ee04bb7efc4fd9a51", 1, 2, 1, false},
      {"0000000000000000000000000000000000000000", 0, 1, 0, false},  // empty: not reserved
      {"0000000000000000000000000000000000000001", 0, 1, 16, true},  // lowest reserved
      {"00000000000000000000000000000000000004ff", 0, 4, 16, true},  // MaxSystemContractAddress
      {"0000000000000000000000000000000000000500", 0, 1, 0, false},  // just above it
      {"0100000000000000000000000000000000000000", 1, 2, 0, false},  // byte 0 outranks the tail
      {"7f00000000000000000000000000000000000002", 127, 4, 2, false},
      {"8000000000000000000000000000000000000001", 0, 1, 1, false},   // incomplete varint
      {"ffffffffffffffffffffffffffffffffffffffff", 0, 2, 15, false},  // sums past one byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digits);
    Address a = addr(c.digits);
    EXPECT_EQ(a.Shard(), c.shard);
    EXPECT_EQ(a.ShardOld(), c.shardOld);
    EXPECT_EQ(a.Type(), c.type);
    EXPECT_EQ(a.IsReserved(), c.reserved);
    // Derived from the type column, so a row needs no extra field; the 7f row is the one that
    // expects true.
    EXPECT_EQ(a.IsEVMContract(), c.type == 2);
  }
  // The upper end of the reserved range is inclusive.
  EXPECT_TRUE(tarnwick::common::MaxSystemContractAddress.IsReserved());
  EXPECT_TRUE(tarnwick::common::EmptyAddress.IsEmpty());
  EXPECT_FALSE(kAddr.IsEmpty());
}

// Hex is the shard number, an S and the 40 digits. MarshalText matches that text with its first
// two characters replaced by 0x.
TEST(Address, TextForms) {
  EXPECT_EQ(kAddr.Hex(), "1S" + kDigits);
  EXPECT_EQ(kAddr.String(), "1S" + kDigits);
  EXPECT_EQ(kAddr.MarshalText(), "0x" + kDigits);
  EXPECT_EQ(tarnwick::common::EmptyAddress.Hex(), "0S" + kZeros40);
  EXPECT_EQ(tarnwick::common::EmptyAddress.MarshalText(), "0x" + kZeros40);
  // A two-digit shard loses one of its digits to the prefix.
  Address wide = addr("0c00000000000000000000000000000000000001");
  EXPECT_EQ(wide.Hex(), "12S0c00000000000000000000000000000000000001");
  EXPECT_EQ(wide.MarshalText(), "0xS0c00000000000000000000000000000000000001");
}

// Three stages refuse in turn, and the error tells which one did: the pattern gives code 1007, the
// hex decoding a plain error without a code, and the length check code 1004. A text can therefore
// pass the pattern and still fail, as when two extra digits after a valid 1S form decode to 21
// bytes.
TEST(HexToAddress, AcceptsAndRefuses) {
  // The refused input follows this prefix unchanged, so for an empty input the prefix is the whole
  // message.
  const std::string refused = "Invalid account string: ";
  const struct {
    std::string in;
    Address want;
    std::string err;  // empty: accepted
    int64_t code;     // 0: plain error
  } cases[] = {
      {"1S" + kDigits, kAddr, "", 0},
      {"1s" + kDigits, kAddr, "", 0},
      {"0x" + kDigits, kAddr, "", 0},
      {"1S01DFDBE4D921D507032CB83EE04BB7EFC4FD9A51", kAddr, "", 0},
      {"4S04" + std::string(36, 'a') + "02", addr("04" + std::string(36, 'a') + "02"), "", 0},
      {"0x" + kZeros40, tarnwick::common::EmptyAddress, "", 0},
      {"0s" + kZeros40, tarnwick::common::EmptyAddress, "", 0},
      {"0S" + kZeros40, tarnwick::common::EmptyAddress, "", 0},
      // Refused by the pattern.
      {"", {}, refused, 1007},
      {"0X" + kDigits, {}, refused + "0X" + kDigits, 1007},
      {"0X" + kZeros40, {}, refused + "0X" + kZeros40, 1007},
      {"1S02dfdbe4d921d507032cb83ee04bb7efc4fd9a51",
       {},
       refused + "1S02dfdbe4d921d507032cb83ee04bb7efc4fd9a51",
       1007},
      {"1S01dfdbe4d921d507032cb83ee04bb7efc4fd9a53",
       {},
       refused + "1S01dfdbe4d921d507032cb83ee04bb7efc4fd9a53",
       1007},
      {"5S05" + std::string(37, '0') + "1",
       {},
       refused + "5S05" + std::string(37, '0') + "1",
       1007},
      {"x1S" + kDigits, {}, refused + "x1S" + kDigits, 1007},  // first form only at the start
      {"0x" + kDigits + "zz",
       {},
       refused + "0x" + kDigits + "zz",
       1007},  // last form only at the end
      {"1S" + kDigits.substr(0, 39), {}, refused + "1S" + kDigits.substr(0, 39), 1007},
      // Passed by the pattern, refused by the decoding.
      {"1S" + kDigits + "zz", {}, "invalid hex string", 0},
      {"1S" + kDigits + "00", {}, "Invalid address length 21, expected length is 20", 1004},
      {"ab0x" + kDigits, {}, "invalid hex string", 0},          // last form matched at the end
      {"zz0s" + kZeros40 + "zz", {}, "invalid hex string", 0},  // middle form matched anywhere
      {"0s" + kZeros40 + "00", {}, "Invalid address length 21, expected length is 20", 1004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = tarnwick::common::HexToAddress(c.in);
    if (c.err.empty()) {
      // ASSERT rather than EXPECT, because value() below has nothing to give after a failure. It
      // leaves the whole test, so later rows are not run. The streamed message is evaluated only
      // when the check fails, so error() is not called on a success.
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r.value(), c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      // Zero stands for "no code", and the optional must then be empty, not hold 0.
      if (c.code) {
        EXPECT_EQ(r.error().code(), c.code);
      } else {
        EXPECT_FALSE(r.error().code().has_value());
      }
    }
  }
}

// Checks the pattern stage alone. Valid here does not mean decodable: the ab0x and zz0s rows above
// pass the pattern with text in front and are then refused. A matcher that recurses for each
// character, as some std::regex implementations do, could exhaust the stack on this megabyte of
// input.
TEST(HexToAddress, LongTextsAreSearchedSafely) {
  // Pool data can be large; the pattern search must neither crash nor refuse a valid tail.
  const std::string junk(1 << 20, 'a');
  EXPECT_FALSE(tarnwick::common::ValidAccountHex(junk));
  EXPECT_TRUE(tarnwick::common::ValidAccountHex(junk + "0x" + kDigits));
  // The all-zero form may stand anywhere, so junk on both sides must not hide it.
  EXPECT_TRUE(tarnwick::common::ValidAccountHex(junk + "0s" + kZeros40 + junk));
}

TEST(Address, UnmarshalTextReplacesOnlyOnSuccess) {
  // Starts from a non-empty value, so a failed call that cleared or partly wrote the address would
  // show.
  Address a = kAddr;
  auto err = a.UnmarshalText("0X" + kDigits);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code(), 1007);
  EXPECT_EQ(a, kAddr);
  // The returned optional holds the error, so having no value means success.
  EXPECT_FALSE(a.UnmarshalText("0s" + kZeros40).has_value());
  EXPECT_EQ(a, tarnwick::common::EmptyAddress);
  EXPECT_FALSE(a.UnmarshalText(kAddr.MarshalText()).has_value());
  EXPECT_EQ(a, kAddr);
}

// The rows fix the order of the rules. The all-zero address is valid although its shard is 0;
// after that the shard is checked, with 0 and 5 refused, and then the type. Reserved addresses get
// no exemption: the one ending in 01 is refused for shard 0. Validate and NewAddress must give the
// same message.
TEST(NewAddress, ChecksLengthThenValidates) {
  const struct {
    std::string digits;  // 40 hex digits, or other lengths for the length check
    std::string err;     // empty: valid
  } cases[] = {
      {kDigits, ""},
      {kZeros40, ""},
      {"0000000000000000000000000000000000000001", "invalid address shard 0"},
      {"8000000000000000000000000000000000000001", "invalid address shard 0"},
      {"0500000000000000000000000000000000000001", "invalid address shard 5"},
      {"0100000000000000000000000000000000000003",
       "invalid address type 3, address = 1S0100000000000000000000000000000000000003"},
      {"0400000000000000000000000000000000000000",
       "invalid address type 0, address = 4S0400000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digits);
    Address a = addr(c.digits);
    auto v = a.Validate();
    auto r = tarnwick::common::NewAddress(a.b);
    if (c.err.empty()) {
      EXPECT_FALSE(v.has_value()) << v->message();
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value(), a);
    } else {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->message(), c.err);
      EXPECT_FALSE(v->code().has_value());
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // The lengths are empty, one short and one over. Bytes(len, 1) with parentheses makes len bytes
  // of value 1.
  for (size_t len : {0u, 19u, 21u}) {
    auto r = tarnwick::common::NewAddress(Bytes(len, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Invalid address length " + std::to_string(len) + ", expected length is 20");
    EXPECT_EQ(r.error().code(), 1004);
    // The parameters are the actual length, then the expected one, both as int64_t, hence the cast
    // from size_t.
    EXPECT_EQ(r.error().parameters(),
              (std::vector<tarnwick::errors::Param>{static_cast<int64_t>(len), int64_t{20}}));
  }
}

// Input that is too long loses its front: of the 25 bytes 00 to 18 (hex) the last 20 remain,
// starting at 05. Short input gets zeros in front. The two results have shards 5 and 0, which
// NewAddress would refuse.
TEST(BytesToAddress, RightAlignsWithoutValidating) {
  Bytes long25(25);
  for (size_t i = 0; i < long25.size(); ++i) long25[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(tarnwick::common::BytesToAddress(long25),
            addr("05060708090a0b0c0d0e0f101112131415161718"));
  EXPECT_EQ(tarnwick::common::BytesToAddress(Bytes{0x07, 0x03}),
            addr("0000000000000000000000000000000000000703"));
}

TEST(Big, ReadsBytesBigEndian) {
  // Base 0 lets GMP take the base from the 0x prefix.
  EXPECT_EQ(kAddr.Big(), mpz_class("0x" + kDigits, 0));
  Hash h;
  // The top bit of byte 0 must weigh 2^255 and byte 31 must weigh 1. Read in little-endian order
  // the same bytes would give 2^248 + 128. The sum also relies on a new Hash being all zero.
  h.b[0] = 0x80;
  h.b[31] = 0x01;
  EXPECT_EQ(h.Big(), (mpz_class(1) << 255) + 1);
  EXPECT_EQ(tarnwick::common::EmptyHash.Big(), 0);
}

// Unlike HexToAddress, this takes 0X as well as 0x and has no length rule: short input is
// right-aligned and the front of long input is dropped. A bad digit outranks an odd count, since
// 0x12z has three digits yet reports the invalid one.
TEST(HexToHash, DecodesAndRefuses) {
  Hash one;
  one.b[31] = 1;
  Hash tail;  // the last 32 of 33 bytes 00 01 ... 20
  for (int i = 0; i < 32; ++i) tail.b[i] = static_cast<uint8_t>(i + 1);
  std::string digits66;  // 33 bytes 00 01 ... 20
  for (int i = 0; i <= 32; ++i) {
    // High four bits first, then the low four: i = 32 gives "20".
    digits66 += "0123456789abcdef"[i >> 4];
    digits66 += "0123456789abcdef"[i & 15];
  }
  const struct {
    std::string in;
    Hash want;
    std::string err;
  } cases[] = {
      {"", {}, "empty hex string"},
      {"12", {}, "hex string without 0x prefix"},
      {"0X", {}, "the string is invalid length only 0x or 0X prefix"},
      {"0x", {}, "the string is invalid length only 0x or 0X prefix"},
      {"0x1", {}, "hex string of odd length"},
      {"0x12z", {}, "invalid hex string"},
      {"0x01", one, ""},
      {"0X" + std::string(63, '0') + "1", one, ""},
      {"0x" + digits66, tail, ""},
      {"0x" + std::string(64, '0'), tarnwick::common::EmptyHash, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = tarnwick::common::HexToHash(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r.value(), c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(Hash, TextFormsAndUnmarshal) {
  EXPECT_EQ(tarnwick::common::EmptyHash.Hex(), "0x" + std::string(64, '0'));
  Hash h;
  // Gives a0 to af twice, so each byte contains a letter and the expected text also fixes lower
  // case.
  for (int i = 0; i < 32; ++i) h.b[i] = static_cast<uint8_t>(0xA0 + i % 16);
  const std::string text = h.Hex();
  EXPECT_EQ(text, "0xa0a1a2a3a4a5a6a7a8a9aaabacadaeafa0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(h.String(), text);
  EXPECT_EQ(h.MarshalText(), text);

  Hash back;
  EXPECT_FALSE(back.UnmarshalText(text).has_value());
  EXPECT_EQ(back, h);
  auto err = back.UnmarshalText("0x12z");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "invalid hex string");
  EXPECT_EQ(back, h);  // unchanged on error
}

TEST(Hash, SetBytesKeepsTheFrontAndBytesCopies) {
  Hash h;
  // The filler shows which bytes SetBytes leaves alone: two input bytes change only positions 30
  // and 31. BytesToHash below starts from zeros instead, so its front reads 00.
  h.b.fill(0xAA);
  h.SetBytes(Bytes{0x01, 0x02});
  EXPECT_EQ(h.b[29], 0xAA);
  EXPECT_EQ(h.b[30], 0x01);
  EXPECT_EQ(h.b[31], 0x02);

  Bytes long40(40);
  for (size_t i = 0; i < long40.size(); ++i) long40[i] = static_cast<uint8_t>(i);
  // Of the values 0 to 39 the last 32 are kept, hence 8 at the front and 39 at the end.
  h.SetBytes(long40);
  EXPECT_EQ(h.b[0], 8);
  EXPECT_EQ(h.b[31], 39);
  EXPECT_EQ(tarnwick::common::BytesToHash(Bytes{0x05}).Hex(), "0x" + std::string(62, '0') + "05");

  // Writing to the returned bytes must not reach the hash.
  Bytes copy = h.Bytes();
  copy[0] = 0xFF;
  EXPECT_EQ(h.b[0], 8);
}

TEST(CreateContractAddress, DerivesSameShardContract) {
  Hash h;
  for (int i = 0; i < 32; ++i) h.b[i] = static_cast<uint8_t>(i);
  // r = (sum of bytes 14..31) % 4 + 1 = 2: above shard 1 (wraps), below shard 4.
  Address c1 = tarnwick::common::CreateContractAddressWithHash(kAddr, h);
  // Byte 0 is the creator's shard, and 0f to 1f are hash bytes 15 to 31. In the last byte, 0x32,
  // the high digit is 1 - 2 + 4 = 3, wrapped because r exceeds the shard, and the low digit 2 is
  // the contract type.
  EXPECT_EQ(c1.Hex(), "1S010f101112131415161718191a1b1c1d1e1f0032");
  EXPECT_TRUE(c1.IsEVMContract());
  Address creator4 = addr("04" + kDigits.substr(2));
  // No wrap for shard 4: 4 - 2 = 2, so the last byte is 0x22.
  EXPECT_EQ(tarnwick::common::CreateContractAddressWithHash(creator4, h).Hex(),
            "4S040f101112131415161718191a1b1c1d1e1f0022");

  int calls = 0;
  // The callback supplies the hash for creator and nonce and must run exactly once. As it returns
  // the same h, the result must equal the direct derivation.
  Address via = tarnwick::common::CreateContractAddress(
      kAddr, 42, [&](const Address& creator, uint64_t nonce) {
        ++calls;
        EXPECT_EQ(creator, kAddr);
        EXPECT_EQ(nonce, 42u);
        return h;
      });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(via, c1);
}

}  // namespace
