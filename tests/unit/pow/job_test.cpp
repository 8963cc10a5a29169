/*
 * Pins down how ParseBig reads decimal text and what its clamping may change. One test runs a
 * table of texts through it and compares the printed decimal value, or expects no value at all.
 * The other takes texts too long to be kept exactly and checks that DetMeets answers the same for
 * the clamped value as for the exact one.
 */
#include "pow/job.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "pow/det.h"

namespace {

TEST(ParseBig, AcceptedAndRefusedTexts) {
  const std::string hundred =
      "1234567890123456789012345678901234567890123456789012345678901234567890"
      "123456789012345678901234567890";
  struct Case {
    std::string text;
    std::optional<std::string> want;  // decimal value, or nothing
  };
  // The NUL case passes its length, 3, because a plain literal would end at the NUL and become the
  // valid "42".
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
      // Exact up to 400 significant digits (leading zeros not counted); beyond them, +-10^400.
      {"00" + std::string(400, '9'), std::string(400, '9')},
      {std::string(401, '9'), "1" + std::string(400, '0')},
      {"-" + std::string(6000000, '7'), "-1" + std::string(400, '0')},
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
      // The message is evaluated only on failure, when v holds a value, so the dereference never
      // meets an empty optional.
      EXPECT_FALSE(v) << v->get_str();
      continue;
    }
    ASSERT_TRUE(v);
    EXPECT_EQ(v->get_str(), *c.want);
  }
  EXPECT_GE(sgn(*tarnwick::pow::ParseBig("-0")), 0);
}

TEST(ParseBig, AnOverLongValueComparesWithEveryDoubleAsTheExactOne) {
  const double big = std::numeric_limits<double>::max(),
               inf = std::numeric_limits<double>::infinity();
  // 10^400 lies beyond the largest double, about 1.8e308, so clamping -10^500 to -10^400 leaves it
  // below every finite double.
  for (const std::string& text :
       {std::string(401, '9'), "-" + std::string(401, '9'), "-1" + std::string(500, '0')}) {
    // Two characters ("99", "-9", "-1") are enough to tell the three texts apart.
    SCOPED_TRACE(text.substr(0, 2));
    const mpz_class exact(text, 10);
    const mpz_class read = *tarnwick::pow::ParseBig(text);
    for (double d : {-inf, -big, -1.5e31, 0.0, 1.5e31, big, inf})
      EXPECT_EQ(tarnwick::pow::DetMeets(d, read), tarnwick::pow::DetMeets(d, exact)) << d;
  }
}

}  // namespace
