#include "common/hexutil/hexutil.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Has0xPrefix, NeedsZeroThenLetterX) {
  EXPECT_TRUE(tarnwick::hexutil::Has0xPrefix("0x"));
  EXPECT_TRUE(tarnwick::hexutil::Has0xPrefix("0X12"));
  EXPECT_FALSE(tarnwick::hexutil::Has0xPrefix(""));
  EXPECT_FALSE(tarnwick::hexutil::Has0xPrefix("0"));
  EXPECT_FALSE(tarnwick::hexutil::Has0xPrefix("x0"));
  EXPECT_FALSE(tarnwick::hexutil::Has0xPrefix("00x1"));
}

TEST(HexToBytes, DecodesAndRefuses) {
  const struct {
    const char* in;
    Bytes want;
    const char* err;  // nullptr: no error
  } cases[] = {
      {"0x", {}, nullptr},
      {"0X0aFf", {0x0a, 0xff}, nullptr},
      {"0x00017f80", {0x00, 0x01, 0x7f, 0x80}, nullptr},
      {"", {}, "empty hex string"},
      {"12", {}, "hex string without 0x prefix"},
      {"x012", {}, "hex string without 0x prefix"},
      {"0x1", {}, "hex string of odd length"},
      {"0x12345", {}, "hex string of odd length"},
      {"0xg0", {}, "invalid hex string"},
      {"0x0g", {}, "invalid hex string"},
      {"0x12 ", {}, "invalid hex string"},
      // A bad character wins over odd length, wherever it is.
      {"0xz", {}, "invalid hex string"},
      {"0xzz1", {}, "invalid hex string"},
      {"0x12z", {}, "invalid hex string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = tarnwick::hexutil::HexToBytes(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_FALSE(r.error().code().has_value());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r.value(), c.want);
    }
  }
}

TEST(HexToBytes, ErrorsMatchTheExportedValues) {
  EXPECT_EQ(tarnwick::hexutil::HexToBytes("").error().message(),
            tarnwick::hexutil::ErrEmptyString.message());
  EXPECT_EQ(tarnwick::hexutil::HexToBytes("1").error().message(),
            tarnwick::hexutil::ErrMissingPrefix.message());
  EXPECT_EQ(tarnwick::hexutil::HexToBytes("0xg").error().message(),
            tarnwick::hexutil::ErrSyntax.message());
  EXPECT_EQ(tarnwick::hexutil::HexToBytes("0x1").error().message(),
            tarnwick::hexutil::ErrInvalidOddLength.message());
}

TEST(BytesToHex, LowerCaseAndRoundTrips) {
  EXPECT_EQ(tarnwick::hexutil::BytesToHex(Bytes{}), "0x");
  EXPECT_EQ(tarnwick::hexutil::BytesToHex(Bytes{0x00, 0xab, 0x0f, 0xf0}), "0x00ab0ff0");
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  auto back = tarnwick::hexutil::HexToBytes(tarnwick::hexutil::BytesToHex(all));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), all);
}

}  // namespace
