/*
 * Checks the proof-of-work self-test on one recorded block, then with pieces of it replaced.
 * RealParts supplies the header text, the hash function and the verifier; the later tests swap in
 * one substitute and hand the set to Run, which returns an empty error on success. Run parses the
 * text, compares the header hash, and expects the verifier to accept the block and then refuse a
 * copy with another witness, so a substitute shows as the message of the step it breaks.
 */
#include "pow/selftest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sha3/sha3.h"
#include "pow/det.h"
#include "pow/header.h"

namespace {

using tarnwick::pow::Header;
using tarnwick::pow::selftest_internal::Parts;

std::string witness(const Header& h) { return std::string(h.Witness.begin(), h.Witness.end()); }

TEST(SelfTestHeader, IsTheRecordedRealBlock) {
  const std::string_view text = tarnwick::pow::SelfTestHeader();
  EXPECT_EQ(text.size(), 732u);
  tarnwick::errors::Result<Header> h = tarnwick::pow::ParseHeader(text);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h.value().Height, 9262262u);
  EXPECT_EQ(tarnwick::pow::BigOrZero(h.value().Difficulty), 2854297);
  EXPECT_EQ(witness(h.value()), "2668359832208710252");
  EXPECT_EQ(h.value().Hash().Hex(),
            "0x8abde557785f05072a47ad7aa6466af0ec4e6cd79964d9f8609d2f9c5eae0d02");
}

TEST(SelfTest, PassesOnThisBuild) {
  const tarnwick::errors::MaybeError err = tarnwick::pow::SelfTest();
  EXPECT_FALSE(err.has_value()) << err->message();
}

TEST(SelfTest, VerifiesTheBlockThenATamperedCopyWithoutTouchingTheBlock) {
  std::vector<std::string> seen;
  const Header* block = nullptr;
  Parts parts = tarnwick::pow::selftest_internal::RealParts();
  parts.Verify = [&](const Header& h) {
    // The first call receives the block itself, so its address is kept. The second call reads
    // through that pointer, which needs Run to keep the first header alive and in place until both
    // checks are done.
    if (block == nullptr) block = &h;
    // The block's own witness is unchanged while its copy is judged.
    EXPECT_EQ(witness(*block), "2668359832208710252");
    seen.push_back(witness(h));
    return tarnwick::pow::VerifyBlock(h);
  };
  EXPECT_FALSE(tarnwick::pow::selftest_internal::Run(parts).has_value());
  // Exactly two calls, in this order: the real witness, then one whose last digit went from 2 to
  // 3.
  EXPECT_EQ(seen, (std::vector<std::string>{"2668359832208710252", "2668359832208710253"}));
}

TEST(SelfTest, ReportsEachBrokenPiece) {
  // SHA3-256 in place of Keccak-256: only the domain byte differs.
  auto sha3Hash = [](const Header& h) {
    tarnwick::sha3::State s = tarnwick::sha3::New256();
    const std::vector<uint8_t> rlp = h.EncodeRLP();
    s.Write(std::span<const uint8_t>(rlp));
    const std::vector<uint8_t> sum = s.Sum();
    tarnwick::common::Hash out;
    std::copy(sum.begin(), sum.end(), out.b.begin());
    return out;
  };
  // A build that ignores the fork height seeds this block's rows with the first seeding.
  auto preForkVerify = [](const Header& h) {
    // The height goes in apart from the header, so the hash stays that of the real block and only
    // the height-dependent seeding changes.
    const double value =
        tarnwick::pow::Det(h.Hash(), tarnwick::pow::brambleForkHeight - 1, nullptr);
    return tarnwick::pow::DetMeets(
        value, tarnwick::pow::MiningTarget(tarnwick::pow::BigOrZero(h.Difficulty)));
  };
  // A stub that accepts everything.
  auto acceptAll = [](const Header&) { return true; };

  struct Case {
    const char* name;
    Parts parts;
    const char* message;
  };
  // Each row replaces one piece and keeps the other two real, so the expected message can come
  // from that piece alone.
  const Parts real = tarnwick::pow::selftest_internal::RealParts();
  const Case cases[] = {
      {"sha3-256",
       {real.HeaderText, sha3Hash, real.Verify},
       "quorl self-test failed: header hash mismatch"},
      {"first seeding",
       {real.HeaderText, real.Hash, preForkVerify},
       "quorl self-test failed: quorl det below target for a real block: wrong korurand (stub?) "
       "build"},
      {"accepts all",
       {real.HeaderText, real.Hash, acceptAll},
       "quorl self-test failed: tampered nonce accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tarnwick::errors::MaybeError err = tarnwick::pow::selftest_internal::Run(c.parts);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), c.message);
  }
}

TEST(SelfTest, ReturnsAParseErrorAsTheParserGaveIt) {
  Parts parts = tarnwick::pow::selftest_internal::RealParts();
  parts.HeaderText = "{\"Height\": \"tall\"}";
  const tarnwick::errors::MaybeError err = tarnwick::pow::selftest_internal::Run(parts);
  ASSERT_TRUE(err.has_value());
  // The expected text is taken from ParseHeader, so rewording a parser message does not break this
  // test; what counts is that Run adds no prefix of its own.
  EXPECT_EQ(err->message(), tarnwick::pow::ParseHeader(parts.HeaderText).error().message());
  EXPECT_EQ(err->message().find("quorl self-test failed"), std::string::npos);
}

}  // namespace
