#include "pow/decimal.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "pow/job.h"

namespace {

// n digits, none of them 0, after `before`.
std::string digitsOf(size_t n, std::string before = "") {
  std::string text = std::move(before);
  text.reserve(text.size() + n);
  for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('1' + (i * 7 + i / 13) % 9));
  return text;
}

// Texts on both sides of the length where GMP begins to need working memory, up to one of
// several megabytes whose working memory comes and goes many times.
TEST(ReadDecimal, GivesGMPsValueAtEveryLength) {
  for (size_t digits : {1u, 999u, 1000u, 1001u, 20000u, 2000000u}) {
    const std::string text = digitsOf(digits, "000");  // leading zeros are read past
    const mpz_class want(text.substr(3), 10);
    EXPECT_EQ(*tarnwick::pow::ReadDecimal(text), want) << digits << " digits";
    EXPECT_EQ(*tarnwick::pow::ReadDecimal(text, true), -want) << digits << " digits";
  }
  EXPECT_EQ(*tarnwick::pow::ReadDecimal("0000"), 0);
  EXPECT_EQ(sgn(*tarnwick::pow::ReadDecimal("0", true)), 0);
}

// GMP ends the process when the C library refuses it memory, so a pool's numbers (targets, of
// which 400 digits are kept, and the header's integers, of any length) are read without GMP
// asking the C library for any: the memory is taken before, where a refusal is an exception.
TEST(ReadDecimal, APoolsNumbersTakeNoMemoryFromTheCLibraryInGMP) {
  const std::string cap = "1" + std::string(tarnwick::pow::kTargetDigits, '0');
  struct Case {
    std::string text;
    std::string want;  // the value, in decimal
    bool target;       // read with ParseBig, else with ReadDecimal
  } cases[] = {
      {"7", "7", true},
      {"-15", "-15", true},
      {"-0", "0", true},
      {digitsOf(400, "+"), digitsOf(400), true},
      {digitsOf(400, "-"), digitsOf(400, "-"), true},
      {digitsOf(401), cap, true},
      {digitsOf(100000, "-"), "-" + cap, true},
      {"2854297", "2854297", false},
      {digitsOf(1000), digitsOf(1000), false},
      {digitsOf(20000), digitsOf(20000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 12) + " (" + std::to_string(c.text.size()) + " characters)");
    const mpz_class want(c.want, 10);
    const uint64_t before = tarnwick::pow::GMPHeapRequests();
    auto got = c.target ? tarnwick::pow::ParseBig(c.text) : tarnwick::pow::ReadDecimal(c.text);
    EXPECT_EQ(tarnwick::pow::GMPHeapRequests(), before);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
}

}  // namespace
