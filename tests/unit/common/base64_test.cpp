#include "common/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using tarnwick::common::DecodeBase64;
using tarnwick::common::EncodeBase64;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The RFC 4648 vectors both ways, and every byte value through each place of a group.
TEST(Base64, EncodesAndReadsBack) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {std::string("\0", 1), "AA=="},
  };
  for (const auto& [plain, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(EncodeBase64(bytes(plain)), text);
    auto back = DecodeBase64(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), bytes(plain));
  }
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  for (size_t drop = 0; drop < 3; ++drop) {
    std::vector<uint8_t> b(all.begin() + static_cast<long>(drop), all.end());
    auto back = DecodeBase64(EncodeBase64(b));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), b);
  }
}

TEST(Base64, ReadsWhatTheStrictFormAllowsAndNothingElse) {
  struct Case {
    std::string text;
    std::string want;  // the bytes read, or the refusal
    bool ok;
  };
  const std::vector<Case> cases = {
      // Bits below the last whole byte are dropped, whatever their value.
      {"MR==", "1", true},
      {"MTJ=", "12", true},
      {"MQ=", "illegal base64 data at input byte 0", false},
      {"MQ", "illegal base64 data at input byte 0", false},
      {"MQ==\n", "illegal base64 data at input byte 4", false},
      {"M===", "illegal base64 data at input byte 1", false},
      {"M=Q=", "illegal base64 data at input byte 1", false},
      {"MQ=Q", "illegal base64 data at input byte 2", false},
      {"MQ==MQ==", "illegal base64 data at input byte 2", false},
      {"*QQ=", "illegal base64 data at input byte 0", false},
      {"MTIz-A==", "illegal base64 data at input byte 4", false},
      {"MTIz MQ=", "illegal base64 data at input byte 4", false},
      {"MT_z", "illegal base64 data at input byte 2", false},
      {"====", "illegal base64 data at input byte 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = DecodeBase64(c.text);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value(), bytes(c.want));
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

}  // namespace
