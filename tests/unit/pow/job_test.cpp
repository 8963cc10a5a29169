#include "pow/job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ParseBig, AcceptedAndRefusedTexts) {
  const std::string hundred = "1234567890123456789012345678901234567890123456789012345678901234567890"
                              "123456789012345678901234567890";
  struct Case {
    std::string text;
    std::optional<std::string> want;  // decimal value, or nothing
  };
  const std::vector<Case> cases = {
      {"00042", "42"},
      {"+7", "7"},
      {"-15", "-15"},
      {"-0", "0"},
      {"+0000", "0"},
      {"0", "0"},
      {hundred, hundred},
      {"-" + hundred, "-" + hundred},
      {"10000000000000000000000000000000000000000", "10000000000000000000000000000000000000000"},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"4 2", std::nullopt},
      {"4_2", std::nullopt},
      {"0x2a", std::nullopt},
      {"4.2", std::nullopt},
      {"4e2", std::nullopt},
      {"42\n", std::nullopt},
      {std::string("42\0", 3), std::nullopt},
      {"\xD9\xA1", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = tarnwick::pow::ParseBig(c.text);
    if (!c.want) {
      EXPECT_FALSE(v.has_value()) << v->get_str();
      continue;
    }
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->get_str(), *c.want);
  }
  EXPECT_GE(sgn(*tarnwick::pow::ParseBig("-0")), 0);
}

}  // namespace
