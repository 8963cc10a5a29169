#include "pow/decimal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Texts on both sides of the length where GMP's own reading gives way to the reserved one, up
// to one of several megabytes whose working memory comes and goes many times.
TEST(ReadDecimal, GivesGMPsValueAtEveryLength) {
  for (size_t digits : {1u, 999u, 1000u, 1001u, 20000u, 2000000u}) {
    std::string text;
    text.reserve(digits + 3);
    text = "000";  // leading zeros are read past
    for (size_t i = 0; i < digits; ++i)
      text.push_back(static_cast<char>('1' + (i * 7 + i / 13) % 9));
    const mpz_class want(text.substr(3), 10);
    EXPECT_EQ(*tarnwick::pow::ReadDecimal(text), want) << digits << " digits";
  }
  EXPECT_EQ(*tarnwick::pow::ReadDecimal("0000"), 0);
}

}  // namespace
