/*
 * Pins how a block header is read from JSON, encoded as RLP, hashed with a nonce and written back
 * as JSON. One real header drives most of this: its text goes through ParseHeader, the resulting
 * Header is encoded, and bytes and hash are compared with values written out here by hand.
 * HeaderHasher, which keeps the items around the witness ready and replaces only the nonce, is
 * held against the plain encoder byte for byte. The constants and hex helpers at the top are
 * shared by the tests, which otherwise build their own headers and keep no state between them.
 */
#include "pow/header.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pow/rlp.h"
#include "pow/selftest.h"
#include "support/header_hasher.h"

namespace {

using tarnwick::pow::Header;

// A real block header as the chain recorded it (the one the start-up self-test checks).
const std::string kRealHeader(tarnwick::pow::SelfTestHeader());
// Belongs to the nonce below: the header hashes to this only when its witness is that nonce in
// decimal digits, so the two must change together.
const std::string kRealHash = "0x8abde557785f05072a47ad7aa6466af0ec4e6cd79964d9f8609d2f9c5eae0d02";
const uint64_t kRealNonce = 2668359832208710252u;

// Field values of the real header in lower case and without 0x, so that they can be compared with
// the output of hex() and also be pasted straight into an expected encoding.
const std::string kPrev = "f308b0acce9624fb93c450951d38d0823b8d0c09f329bd88a8f8be1c0742877e";
const std::string kCreator = "01dfdbe4d921d507032cb83ee04bb7efc4fd9a51";
const std::string kState = "2cc0275147167857a7a7f74b80060b380865aabaf4306d3e0de9363bf82a655f";
const std::string kTx = "b2b7c26fa4aaa5b055f618626fceffdbe494f93eb81d7569e0a89a7ce5a5da6d";
const std::string kReceipt = "6269f1869abf8adf4180b39fc1720e43d1f23c411ea98655e32fbd4dd2e7e896";
const std::string kZero32(64, '0');

// Takes lower-case digits only; an upper-case letter would give a wrong byte, not an error. An odd
// digit at the end is dropped.
std::vector<uint8_t> unhex(std::string_view s) {
  std::vector<uint8_t> out;
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    if (s[i] == ' ') {
      // A space takes one character, not two: stepping back here and adding 2 in the loop moves on
      // by one. At i = 0 the unsigned index wraps to its maximum and the addition brings it to 1.
      --i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(v(s[i]) << 4 | v(s[i + 1])));
  }
  return out;
}

// Two lower-case digits per byte and no 0x, so one byte of an encoding is two characters wherever
// the tests cut or measure this text.
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

std::string digits(uint64_t v) { return std::to_string(v); }

// The encoding of the real header with the given witness item bytes and list prefix.
std::string realEncoding(std::string_view prefix, std::string_view witnessItem) {
  // The first byte of each item is 0x80 plus its length: a0 for the 32-byte hashes, 94 for the
  // 20-byte address, 83 and 84 for the integers 2854297, 9262262 (3 bytes each) and 1791018543 (4
  // bytes). The closing 808080 is the empty SecondWitness, Consensus 0 and the empty ExtraData.
  // Without the witness item this makes 235 bytes of payload, from which the list prefixes in the
  // cases below follow.
  return std::string(prefix) + "a0" + kPrev + "94" + kCreator + "a0" + kState + "a0" + kTx + "a0" +
         kReceipt + "a0" + kZero32 + "a0" + kZero32 + "832b8d99" + "838d54b6" + "846ac0c62f" +
         std::string(witnessItem) + "808080";
}

// ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse is recorded and
// an empty Header is returned, without touching the value of a failed result.
Header realHeader() {
  auto r = tarnwick::pow::ParseHeader(kRealHeader);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : Header{};
}

TEST(ParseHeader, ReadsTheRealHeader) {
  // The length ties the expectations below to one exact text: an edit to the embedded header shows
  // here first.
  ASSERT_EQ(kRealHeader.size(), 732u);
  Header h = realHeader();
  EXPECT_EQ(h.PreviousBlockHash.Hex(), "0x" + kPrev);
  EXPECT_EQ(hex(h.Creator.b), kCreator);
  EXPECT_EQ(h.StateHash.Hex(), "0x" + kState);
  EXPECT_EQ(h.TxHash.Hex(), "0x" + kTx);
  EXPECT_EQ(h.ReceiptHash.Hex(), "0x" + kReceipt);
  EXPECT_TRUE(h.TxDebtHash.IsEmpty());
  EXPECT_TRUE(h.DebtHash.IsEmpty());
  // The big integers can be absent, so both are checked before they are dereferenced; a failed
  // ASSERT leaves the test at this point.
  ASSERT_TRUE(h.Difficulty && h.CreateTimestamp);
  EXPECT_EQ(*h.Difficulty, 2854297);
  EXPECT_EQ(h.Height, 9262262u);
  EXPECT_EQ(*h.CreateTimestamp, 1791018543);
  EXPECT_EQ(std::string(h.Witness.begin(), h.Witness.end()), digits(kRealNonce));
  EXPECT_TRUE(h.SecondWitness.empty());
  EXPECT_EQ(h.Consensus, 0u);
  EXPECT_TRUE(h.ExtraData.empty());
}

TEST(HeaderRLP, RealHeaderByteForByteAndItsHash) {
  Header h = realHeader();
  std::vector<uint8_t> enc = h.EncodeRLP();
  // The 235 bytes around the witness and its item of 1 + 19 bytes make a payload of 255, the
  // largest whose length fits one byte; the prefix f8ff adds 2.
  EXPECT_EQ(enc.size(), 257u);
  EXPECT_EQ(hex(enc),
            realEncoding("f8ff", "93" + hex(unhex("32363638333539383332323038373130323532"))));
  EXPECT_EQ(h.Hash().Hex(), kRealHash);
}

// The witness is the nonce as decimal text, so its digit count changes the payload length and with
// it the list prefix. With 235 bytes around it, nonce 10 (item of 3 bytes) gives 238 = 0xee and
// 240 bytes in total, while a nonce of 20 digits (item of 21) gives 256, which needs two length
// bytes: f90100 and 259 in total.
TEST(HeaderRLP, WitnessLengthMovesTheListPrefix) {
  struct Case {
    uint64_t nonce;
    std::string prefix;
    std::string witnessItem;
    size_t size;
  };
  auto ascii = [](uint64_t v) {
    // The text needs a name of its own because the span only points into it; it has to live until
    // hex() has copied the bytes out.
    std::string d = digits(v);
    return hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
  };
  const std::vector<Case> cases = {
      {0, "f8ec", "30", 238},  // one digit: the byte alone, no length prefix
      {7, "f8ec", "37", 238},
      {10, "f8ee", "82" + ascii(10), 240},
      {kRealNonce, "f8ff", "93" + ascii(kRealNonce), 257},
      {18446744073709551615u, "f90100", "94" + ascii(18446744073709551615u), 259},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nonce);
    Header h = realHeader();
    // Must come before EncodeRLP: this call writes the nonce's digits into h.Witness, and the
    // plain encoding below reads them from there.
    tarnwick::common::Hash viaHeader = h.HashWithNonce(c.nonce);
    EXPECT_EQ(std::string(h.Witness.begin(), h.Witness.end()), digits(c.nonce));  // stays set
    std::vector<uint8_t> enc = h.EncodeRLP();
    EXPECT_EQ(enc.size(), c.size);
    EXPECT_EQ(hex(enc), realEncoding(c.prefix, c.witnessItem));
    // Built from a header that still holds the real 19-digit witness, so agreement below also
    // shows that the witness passed in at construction leaves no trace in the result.
    tarnwick::pow::HeaderHasher hasher(realHeader());
    EXPECT_EQ(hex(hasher.encode(c.nonce)), hex(enc));
    EXPECT_EQ(hasher.hashWithNonce(c.nonce), viaHeader);
  }
  tarnwick::pow::HeaderHasher hasher(realHeader());
  EXPECT_EQ(hasher.hashWithNonce(kRealNonce).Hex(), kRealHash);
}

// An absent integer, a present 0 and an empty byte string have the same encoding, 80. The seven
// hash and address items take 6 x 33 + 21 = 219 bytes and the seven remaining items one byte each,
// which gives 226 = 0xe2.
TEST(HeaderRLP, ZeroHeaderAndAbsentIntegers) {
  Header h;  // all zero, big integers absent
  std::string zeroItems = "a0" + kZero32 + "94" + std::string(40, '0');
  for (int i = 0; i < 5; ++i) zeroItems += "a0" + kZero32;
  // Absent Difficulty, Height 0, absent CreateTimestamp, empty witnesses, Consensus 0, no data.
  EXPECT_EQ(hex(h.EncodeRLP()), "f8e2" + zeroItems + "80808080808080");
  h.Difficulty = tarnwick::pow::MakeBig(0);
  h.CreateTimestamp = tarnwick::pow::MakeBig(0);
  EXPECT_EQ(hex(h.EncodeRLP()), "f8e2" + zeroItems + "80808080808080");

  // Keys missing from the JSON leave the big integers present with value 0, unlike a default
  // Header, where they are absent. Height now takes 4 bytes instead of 1, so the payload grows
  // from 226 to 229 = 0xe5.
  auto r = tarnwick::pow::ParseHeader(R"({"Height": 9262262})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r.value().Difficulty && r.value().CreateTimestamp);
  EXPECT_EQ(*r.value().Difficulty, 0);
  EXPECT_EQ(*r.value().CreateTimestamp, 0);
  EXPECT_EQ(hex(r.value().EncodeRLP()), "f8e5" + zeroItems + "80838d54b6" + "80808080" + "80");
}

// Integers are written big-endian without leading zero bytes, and 0 as the empty string. A value
// up to 127 is its own item; 128 needs the prefix 81, since a lone byte from 0x80 up would read as
// a prefix.
TEST(HeaderRLP, IntegerItems) {
  struct Case {
    std::string value;
    std::string enc;
  };
  const std::vector<Case> cases = {
      {"0", "80"},
      {"1", "01"},
      {"127", "7f"},
      {"128", "8180"},
      {"255", "81ff"},
      {"256", "820100"},
      {"18446744073709551615", "88ffffffffffffffff"},
      {"18446744073709551616", "89010000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<uint8_t> big;
    tarnwick::pow::rlp::AppendBig(big, mpz_class(c.value));
    EXPECT_EQ(hex(big), c.enc);
    mpz_class v(c.value);
    // AppendUint is tried only with values that get_ui returns whole; it would cut
    // 18446744073709551616 down to its low bits. Both functions must give the same bytes for the
    // same number.
    if (v.fits_ulong_p()) {
      std::vector<uint8_t> u;
      tarnwick::pow::rlp::AppendUint(u, v.get_ui());
      EXPECT_EQ(hex(u), c.enc);
    }
  }
  // A 56-byte integer takes the long string form.
  std::vector<uint8_t> big;
  // Bit 440 is the lowest bit of the 56th byte, so the number is 01, 54 zero bytes and 01. Length
  // 56 is the first that needs the long form: b8 for one length byte, then 38, which makes 58
  // bytes in total.
  tarnwick::pow::rlp::AppendBig(big, (mpz_class(1) << (8 * 55)) + 1);
  EXPECT_EQ(hex(big).substr(0, 6), "b83801");
  EXPECT_EQ(big.size(), 58u);
}

// The lengths lie on both sides of each change of prefix size: 55 and 56, 255 and 256, 65535 and
// 65536. At length 1 the byte itself decides: up to 0x7f it stands without a prefix, from 0x80 it
// gets 81.
TEST(HeaderRLP, StringAndListPrefixes) {
  struct Case {
    size_t len;
    uint8_t fill;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {0, 0, "80"},       {1, 0x00, ""},        {1, 0x7f, ""},          {1, 0x80, "81"},
      {2, 0x00, "82"},    {55, 1, "b7"},        {56, 1, "b838"},        {255, 1, "b8ff"},
      {256, 1, "b90100"}, {65535, 1, "b9ffff"}, {65536, 1, "ba010000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    std::vector<uint8_t> s(c.len, c.fill), out;
    tarnwick::pow::rlp::AppendString(out, s);
    // The content is the last c.len bytes, so whatever stands before it is the prefix, which is
    // empty for a single byte below 0x80.
    EXPECT_EQ(hex(std::span<const uint8_t>(out).first(out.size() - c.len)), c.prefix);
    EXPECT_EQ(tarnwick::pow::rlp::StringPrefixSize(c.len, c.fill), c.prefix.size() / 2);
    // Lists use the same lengths from 0xc0 and 0xf7.
    std::vector<uint8_t> list;
    tarnwick::pow::rlp::AppendList(list, s);
    std::string lp = hex(std::span<const uint8_t>(list).first(list.size() - c.len));
    // The list prefix is derived from the string prefix. Above 55 bytes the number of length bytes
    // is added to 0xf7 and the length bytes are taken over: for 256, b90100 holds two of them,
    // giving f9 and 0100. Short lists are computed directly, because a single low byte has no
    // string prefix to start from while a list of one byte still gets c1.
    std::string want = c.len <= 55
                           ? hex(std::vector<uint8_t>{uint8_t(0xc0 + c.len)})
                           : hex(std::vector<uint8_t>{uint8_t(0xf7 + (c.prefix.size() / 2 - 1))}) +
                                 c.prefix.substr(2);
    EXPECT_EQ(lp, want);
    EXPECT_EQ(tarnwick::pow::rlp::ListPrefixSize(c.len), want.size() / 2);
  }
}

// The cached per-job hasher must hash exactly the bytes of the plain encoder, whatever the
// witness length and wherever the list and item prefixes change size.
TEST(HeaderHasher, MatchesThePlainEncoder) {
  std::vector<std::vector<uint8_t>> extras = {
      {},
      {0x7f},
      {0x80},
      std::vector<uint8_t>(55, 0xab),
      std::vector<uint8_t>(56, 0xab),
      // Payload 245 to 264: the list prefix goes from f8 to f9 across the witness lengths.
      std::vector<uint8_t>(8, 0xcd),
      // Payload 65527 to 65546: from f9 to fa.
      std::vector<uint8_t>(65288, 0xef)};
  std::vector<uint64_t> nonces;
  // Each power of ten and the number before it, such as 9 and 10 or 99 and 100, so the witness is
  // tried with the least and greatest value at the change of each digit count. The last power used
  // is 10^19, which still fits 64 bits; the multiplication after the final round wraps, but that
  // value is not used.
  uint64_t p = 1;
  for (int k = 0; k < 20; ++k, p *= 10) {
    nonces.push_back(p - 1 == 0 ? 0 : p - 1);
    nonces.push_back(p);
  }
  nonces.push_back(18446744073709551615u);
  // Then down again, so the tail moves both ways within one hasher.
  for (size_t i = nonces.size(); i-- > 0;) nonces.push_back(nonces[i]);

  for (const auto& extra : extras) {
    SCOPED_TRACE(extra.size());
    Header base = realHeader();
    // The extra data sets the payload size. The items before the witness take 232 bytes,
    // SecondWitness and Consensus 300 take 3 each, so with 8 extra bytes (an item of 9) the
    // payload runs from 248 with a one-digit nonce to 268 with twenty digits, across the limit of
    // 255.
    base.ExtraData = extra;
    base.SecondWitness = {0x01, 0x02};
    base.Consensus = 300;
    // One hasher serves the whole nonce sequence, so anything left over from a longer or shorter
    // witness would show up in the next result. The plain encoder starts from a fresh copy of base
    // each time.
    tarnwick::pow::HeaderHasher hasher(base);
    std::vector<uint8_t> head, tail;
    // A bit set: bit n is set once a list prefix of n bytes has been seen.
    size_t prefixSizes = 0;
    for (uint64_t n : nonces) {
      Header h = base;
      tarnwick::common::Hash want = h.HashWithNonce(n);
      std::vector<uint8_t> enc = h.EncodeRLP();
      auto got = hasher.encode(n);
      ASSERT_EQ(std::vector<uint8_t>(got.begin(), got.end()), enc) << "nonce " << n;
      ASSERT_EQ(hasher.hashWithNonce(n), want) << "nonce " << n;
      uint8_t raw[32];
      hasher.hashWithNonce(n, raw);
      ASSERT_EQ(tarnwick::common::BytesToHash(raw), want);
      // The payload length is estimated from the full length and can come out a byte low next to a
      // limit, but on the right side of it. A payload of 255 gives 257 bytes and an estimate of
      // 254, still 2 prefix bytes; 256 gives 259 bytes and an estimate of 256, which is 3.
      prefixSizes |= size_t(1) << tarnwick::pow::rlp::ListPrefixSize(
                         enc.size() - tarnwick::pow::rlp::ListPrefixSize(enc.size()));
    }
    if (extra.size() == 8) {
      // Shows that the nonces really crossed the limit with this extra data: both prefix sizes
      // occurred and no other. Changing the base header's fields can shift the payload so that
      // this fails.
      EXPECT_EQ(prefixSizes, (1u << 2) | (1u << 3));
    }
    if (extra.size() == 65288) {
      EXPECT_EQ(prefixSizes, (1u << 3) | (1u << 4));
    }
    // The fixed parts are the items around the witness.
    Header h = base;
    // A one-digit nonce makes the witness item exactly one byte, which is the 1 subtracted below;
    // what remains after head, witness and tail is the length of the list prefix.
    h.HashWithNonce(5);
    std::vector<uint8_t> enc = h.EncodeRLP();
    auto fh = hasher.fixedHead(), ft = hasher.fixedTail();
    size_t pl = enc.size() - fh.size() - 1 - ft.size();
    EXPECT_TRUE(std::equal(fh.begin(), fh.end(), enc.begin() + pl));
    EXPECT_TRUE(std::equal(ft.begin(), ft.end(), enc.end() - ft.size()));
  }
}

TEST(ParseHeader, AcceptedVariants) {
  // Each case reads one field; the expected value is given as the field's plain text form.
  auto field = [](const Header& h, std::string_view name) -> std::string {
    // This is the file's digits function; the lambda of the same name is declared further down and
    // is not visible here.
    if (name == "Height") return digits(h.Height);
    if (name == "Consensus") return digits(h.Consensus);
    // A missing integer gives a text of its own, so the cases that expect "0" after a null also
    // prove that a number is present.
    if (name == "Difficulty") return h.Difficulty ? h.Difficulty->get_str() : "absent";
    if (name == "CreateTimestamp")
      return h.CreateTimestamp ? h.CreateTimestamp->get_str() : "absent";
    if (name == "Witness") return std::string(h.Witness.begin(), h.Witness.end());
    if (name == "ExtraData") return hex(h.ExtraData);
    if (name == "Creator") return hex(h.Creator.b);
    if (name == "TxHash") return h.TxHash.Hex();
    return "?";
  };
  const std::string big100(100, '9');
  // Past 1000 digits the value is read in memory taken beforehand (GMP's conversion with its
  // working storage); it must come out the same.
  auto digits = [](size_t n) {
    std::string d(n, '0');
    // 7 and 10 share no factor, so ten positions in a row use all ten digits: 3, 0, 7, 4, 1, 8, 5,
    // 2, 9, 6. The first digit must not be 0, as JSON has no such number and get_str would not
    // return it.
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>('0' + (i * 7 + 3) % 10);
    d[0] = '8';
    return d;
  };
  const std::string long1001 = digits(1001), long300k = digits(300000);
  // Each row is the JSON text, the field to look at and its expected text. Keys match without
  // regard to case, even with the long s (bytes C5 BF) in place of s; its literal is split because
  // the e after it would be read as part of the hex escape. For a repeated key the last value
  // counts, and a short hash such as 0x01 is filled with zeros on the left.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {R"({"height": 5})", "Height", "5"},
      {R"({"HEIGHT": 5})", "Height", "5"},
      {R"({"Height": 18446744073709551615})", "Height", "18446744073709551615"},
      {R"({"Height": null})", "Height", "0"},
      {R"({"Height": 1, "height": 2})", "Height", "2"},
      // The header's own rule: a null sets the field back to zero, also after a value.
      {R"({"Height": 1, "Height": null})", "Height", "0"},
      {R"({"Witness": "MQ==", "witness": null})", "Witness", ""},
      {"{\"Con\xC5\xBF"
       "en\xC5\xBF"
       "u\xC5\xBF\": 3}",
       "Consensus", "3"},
      {R"({"difficulty": 2854297})", "Difficulty", "2854297"},
      {R"({"Difficulty": null})", "Difficulty", "0"},
      {R"({"Difficulty": -0})", "Difficulty", "0"},
      {R"({"Difficulty": )" + big100 + "}", "Difficulty", big100},
      {R"({"Difficulty": )" + long1001 + "}", "Difficulty", long1001},
      {R"({"CreateTimestamp": )" + long300k + "}", "CreateTimestamp", long300k},
      {R"({"CreateTimestamp": -0})", "CreateTimestamp", "0"},
      {R"({"createtimestamp": 1791018543})", "CreateTimestamp", "1791018543"},
      {R"({"Witness": "MQ=="})", "Witness", "1"},
      {R"({"Witness": "MTI="})", "Witness", "12"},
      {R"({"Witness": "MTIz"})", "Witness", "123"},
      {R"({"Witness": "MR=="})", "Witness", "1"},  // unused low bits are dropped
      {R"({"Witness": ""})", "Witness", ""},
      {R"({"Witness": null})", "Witness", ""},
      {R"({"extradata": "//79"})", "ExtraData", "fffefd"},
      {R"({"Creator": "1s01dfdbe4d921d507032cb83ee04bb7efc4fd9a51"})", "Creator", kCreator},
      {R"({"Creator": "0x01dfdbe4d921d507032cb83ee04bb7efc4fd9a51"})", "Creator", kCreator},
      {R"({"Creator": "0S0000000000000000000000000000000000000000"})", "Creator",
       std::string(40, '0')},
      {R"({"Creator": null})", "Creator", std::string(40, '0')},
      {R"({"txhash": "0x01"})", "TxHash", "0x" + std::string(62, '0') + "01"},
      {R"({"TxHash": "0x)" + kZero32 + "\"}", "TxHash", "0x" + kZero32},
      {R"({"TxHash": null, "Unknown": [1, {"a": "b"}]})", "TxHash", "0x" + kZero32},
      {" \n{\"Height\"\t:\r\n7}\n ", "Height", "7"},
  };
  for (const auto& [text, name, want] : cases) {
    SCOPED_TRACE(text);
    auto r = tarnwick::pow::ParseHeader(text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(field(r.value(), name), want);
  }
}

TEST(ParseHeader, RefusedInputs) {
  // Numbers are judged by how they are written, not only by value: 2854297.0 and 1e3 are whole but
  // refused. Height refuses -0, which the big integers accept, and 18446744073709551616 is one
  // past its range. The \n in the Witness case is a JSON escape, so the decoder gets a real line
  // break.
  const std::vector<std::string> cases = {
      R"({"Difficulty": "2854297"})",
      R"({"Difficulty": 2.5e6})",
      R"({"Difficulty": 2854297.0})",
      R"({"Difficulty": true})",
      R"({"Difficulty": -1})",
      R"({"CreateTimestamp": -1791018543})",
      R"({"CreateTimestamp": -)" + std::string(2000, '7') + "}",
      R"({"CreateTimestamp": [1]})",
      R"({"Height": -1})",
      R"({"Height": 1.0})",
      R"({"Height": 1e3})",
      R"({"Height": -0})",
      R"({"Height": 18446744073709551616})",
      R"({"Height": "7"})",
      R"({"Consensus": true})",
      R"({"Consensus": 1E0})",
      R"({"Witness": "MQ="})",
      R"({"Witness": "MQ"})",
      R"({"Witness": "M==="})",
      R"({"Witness": "MQ==MQ=="})",
      R"({"Witness": "M=Q="})",
      R"({"Witness": "*QQ="})",
      R"({"Witness": "MQ==\n"})",
      R"({"Witness": 5})",
      R"({"SecondWitness": ["MQ=="]})",
      R"({"PreviousBlockHash": 5})",
      R"({"PreviousBlockHash": "12"})",
      R"({"PreviousBlockHash": "0x"})",
      R"({"PreviousBlockHash": "0x1"})",
      R"({"PreviousBlockHash": ""})",
      R"({"Creator": "1S02dfdbe4d921d507032cb83ee04bb7efc4fd9a51"})",
      R"({"Creator": "0X01dfdbe4d921d507032cb83ee04bb7efc4fd9a51"})",
      R"({"Creator": 1})",
      "null",
      "[]",
      "\"header\"",
      "",
      "{} x",
      "{\"Height\": 1",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto r = tarnwick::pow::ParseHeader(c);
    EXPECT_FALSE(r.ok());
    // The error is read only when there is one; an accepted input has already been reported by the
    // line above.
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
  // A hash or address text error is the text form's own error.
  EXPECT_EQ(tarnwick::pow::ParseHeader(R"({"TxHash": "12"})").error().message(),
            "hex string without 0x prefix");
  EXPECT_EQ(tarnwick::pow::ParseHeader(R"({"Creator": "zz"})").error().code(), 1007);
}

// Each key is read into its own field by the reader of that field's type: a value given alone
// fills that field and no other, a null after it sets the field back to zero, and a value of
// the wrong kind is refused in the key's own name.
TEST(ParseHeader, EachKeyIsReadIntoItsOwnField) {
  using tarnwick::common::Hash;
  // Only the last byte is set, so each hash field gets a value of its own and one stored in a
  // neighbouring field would be noticed.
  auto hash = [](uint8_t last) {
    Hash h;
    h.b[31] = last;
    return h;
  };
  auto text = [](const Hash& h) { return std::string(1, '"').append(h.Hex()).append(1, '"'); };
  auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  struct Case {
    // The key and its value as raw JSON, and the same change made directly on a default Header,
    // which becomes the expected result.
    std::string key, value;
    std::function<void(Header&)> set;
  };
  const std::vector<Case> cases = {
      {"PreviousBlockHash", text(hash(1)), [&](Header& h) { h.PreviousBlockHash = hash(1); }},
      {"Creator", "\"0x" + kCreator + "\"",
       [](Header& h) { h.Creator = tarnwick::common::HexToAddress("0x" + kCreator).value(); }},
      {"StateHash", text(hash(3)), [&](Header& h) { h.StateHash = hash(3); }},
      {"TxHash", text(hash(4)), [&](Header& h) { h.TxHash = hash(4); }},
      {"ReceiptHash", text(hash(5)), [&](Header& h) { h.ReceiptHash = hash(5); }},
      {"TxDebtHash", text(hash(6)), [&](Header& h) { h.TxDebtHash = hash(6); }},
      {"DebtHash", text(hash(7)), [&](Header& h) { h.DebtHash = hash(7); }},
      {"Difficulty", "8", [](Header& h) { h.Difficulty = tarnwick::pow::MakeBig(8); }},
      {"Height", "9", [](Header& h) { h.Height = 9; }},
      {"CreateTimestamp", "10", [](Header& h) { h.CreateTimestamp = tarnwick::pow::MakeBig(10); }},
      {"Witness", "\"MTE=\"", [&](Header& h) { h.Witness = bytes("11"); }},
      {"SecondWitness", "\"MTI=\"", [&](Header& h) { h.SecondWitness = bytes("12"); }},
      {"Consensus", "13", [](Header& h) { h.Consensus = 13; }},
      {"ExtraData", "\"MTQ=\"", [&](Header& h) { h.ExtraData = bytes("14"); }},
  };
  // One row for each key that ToJSON writes. A field added to Header needs a row here and a new
  // count.
  ASSERT_EQ(cases.size(), 14u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Header want;
    c.set(want);
    auto r = tarnwick::pow::ParseHeader("{\"" + c.key + "\":" + c.value + "}");
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The parsed header holds a present 0 for an integer the text does not name, while want has
    // none, so this relies on Header's == treating the two as equal.
    EXPECT_TRUE(r.value() == want);
    auto reset =
        tarnwick::pow::ParseHeader("{\"" + c.key + "\":" + c.value + ",\"" + c.key + "\":null}");
    ASSERT_TRUE(reset.ok()) << reset.error().message();
    EXPECT_TRUE(reset.value() == Header{});
    // No field takes a JSON true, so one value reaches the refusal of every reader, and the
    // message has to carry the key's own name.
    auto refused = tarnwick::pow::ParseHeader("{\"" + c.key + "\":true}");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "cannot read a JSON true into Header field \"" + c.key + "\"");
  }
}

// The texts of a refused header, as the "bad job header" line shows them.
TEST(ParseHeader, RefusalTexts) {
  // Offsets count from 0: in the text with [1,] there are 24 characters before the bad bracket.
  // That row also shows that the syntax of the whole text is judged first, since Height is refused
  // earlier in the text but the syntax error is reported.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Difficulty": 1.5})", "Header field \"Difficulty\" is not an integer"},
      {R"({"CreateTimestamp": -1})", "Header field \"CreateTimestamp\" is negative"},
      {R"({"Height": -1})",
       "Header field \"Height\" is not an integer from 0 to 18446744073709551615"},
      {R"({"Consensus": 1e0})",
       "Header field \"Consensus\" is not an integer from 0 to 18446744073709551615"},
      {R"({"SecondWitness": "M"})",
       "Header field \"SecondWitness\": illegal base64 data at input byte 0"},
      {R"({"ExtraData": "MQ==*A=="})",
       "Header field \"ExtraData\": illegal base64 data at input byte 2"},
      {R"({"StateHash": "12"})", "hex string without 0x prefix"},
      {R"({"Creator": [1]})", "cannot read a JSON array into Header field \"Creator\""},
      // The first refusal wins; invalid JSON anywhere wins over it.
      {R"({"Height": "7", "Difficulty": 1.5})",
       "cannot read a JSON string into Header field \"Height\""},
      {R"({"Height": "7", "x": [1,]})",
       "header: invalid character ']' looking for beginning of value at offset 24"},
      {"null", "cannot read a JSON null as a Header"},
      {"[]", "cannot read a JSON array as a Header"},
      {"", "header: unexpected end of JSON input"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    auto r = tarnwick::pow::ParseHeader(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), why);
  }
}

TEST(HeaderJSON, WritesTheCompactFormAndReadsItBack) {
  Header bench;
  bench.Difficulty = tarnwick::pow::MakeBig(2854297);
  bench.Height = 9262262;
  bench.CreateTimestamp = tarnwick::pow::MakeBig(1700000000);
  const std::string z = "\"0x" + kZero32 + "\"";
  // The form has no spaces and keeps the order of the encoded fields. Big integers are bare
  // numbers, and empty byte strings are written as null, not as "".
  EXPECT_EQ(bench.ToJSON(),
            "{\"PreviousBlockHash\":" + z + ",\"Creator\":\"0x" + std::string(40, '0') +
                "\",\"StateHash\":" + z + ",\"TxHash\":" + z + ",\"ReceiptHash\":" + z +
                ",\"TxDebtHash\":" + z + ",\"DebtHash\":" + z +
                ",\"Difficulty\":2854297,\"Height\":9262262,\"CreateTimestamp\":1700000000,"
                "\"Witness\":null,\"SecondWitness\":null,\"Consensus\":0,\"ExtraData\":null}");

  Header real = realHeader();
  real.SecondWitness = {0, 1, 2, 0xff};
  real.ExtraData = std::vector<uint8_t>(100, 0x5a);
  // The largest 64-bit value, which would come back changed if it passed through a double on the
  // way out or in.
  real.Consensus = 18446744073709551615u;
  for (const Header& h : {bench, real}) {
    std::string text = h.ToJSON();
    SCOPED_TRACE(text);
    auto back = tarnwick::pow::ParseHeader(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(back.value() == h);
    EXPECT_EQ(back.value().Hash(), h.Hash());
  }
  // An absent big integer is written as null and reads back as 0.
  Header absent;
  EXPECT_NE(absent.ToJSON().find("\"Difficulty\":null,"), std::string::npos);
  auto back = tarnwick::pow::ParseHeader(absent.ToJSON());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back.value().Difficulty, 0);
}

}  // namespace
