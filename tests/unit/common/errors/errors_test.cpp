#include "common/errors/errors.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(Create, FillsTemplatesOfKnownCodes) {
  const struct {
    tarnwick::errors::ErrorCode code;
    std::vector<tarnwick::errors::Param> params;
    const char* text;
  } cases[] = {
      {1004, {19, 20}, "Invalid address length 19, expected length is 20"},
      {1007, {std::string("abc")}, "Invalid account string: abc"},
      {1003, {std::string("v9")}, "Version not supported: v9"},
      {1006, {int64_t{-5}}, "Shard number invalid: -5"},
      {1006, {std::numeric_limits<uint64_t>::max()}, "Shard number invalid: 18446744073709551615"},
      {1007, {std::string("%v")}, "Invalid account string: %v"},  // filled text is not re-scanned
      // A caller's missing parameter shows in the text instead of being dropped silently.
      {1004, {19}, "Invalid address length 19, expected length is %!v(MISSING)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    tarnwick::errors::Error e = tarnwick::errors::Create(c.code, c.params);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.parameters(), c.params);
  }
}

TEST(Create, UnknownCodesArePlainErrors) {
  // 1001 is one of the fixed errors, which Create does not consult.
  for (tarnwick::errors::ErrorCode code : {1001, 9999}) {
    tarnwick::errors::Error e = tarnwick::errors::Create(code, {std::string("ignored")});
    EXPECT_EQ(e.message(),
              "system internal error, cannot find the error code " + std::to_string(code));
    EXPECT_FALSE(e.code().has_value());
    EXPECT_TRUE(e.parameters().empty());
  }
}

TEST(ConstErrors, HoldTheFixedErrors) {
  const auto& t = tarnwick::errors::ConstErrors();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.at(1001).message(), "Could not decrypt key with given passphrase");
  EXPECT_EQ(t.at(1002).message(), "Encryption auth key could not be empty");
  EXPECT_EQ(t.at(1005).message(), "Repeat password is not equal to orignal one");
  for (const auto& [code, e] : t) EXPECT_EQ(e.code(), code);
}

}  // namespace
