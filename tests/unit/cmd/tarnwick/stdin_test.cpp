#include "cmd/tarnwick/stdin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace {

TEST(StopLine, RecognisesStopUnderCaseFoldingAndUnicodeSpace) {
  const std::pair<std::string, bool> cases[] = {
      {"stop\n", true},
      {"  STOP \r\n", true},
      {"StOp\n", true},
      {"\xc5\xbftop\n", true},                                  // long s folds to s
      {"\t\v\f stop\xc2\xa0\xe3\x80\x80\xe2\x80\x8a\n", true},  // NBSP, ideographic, hair space
      {"\xc2\x85stop\n", true},                                 // next line (U+0085) is white space
      {"hello\nstop\n", true},
      {"stop now\n", false},
      {"st op\n", false},
      {"stopp\n", false},
      {"sto\n", false},
      {"xstop\n", false},
      {"stop", false},  // no line feed yet
      {"\n\n", false},
      {"s\xc5\xbfop\n", false},       // long s is an s, not a t
      {"\xe2\x84\xaatop\n", false},   // Kelvin sign folds to k
      {"stop\xff\n", false},          // invalid byte
      {"stop\xc2\n", false},          // incomplete sequence at the end
      {"\xc1\xb3top\n", false},       // overlong form of s
      {"\xe2\x80\x8bstop\n", false},  // zero width space is not white space
  };
  for (const auto& [input, want] : cases) {
    StopLineMatcher m;
    EXPECT_EQ(m.feed(input), want) << input;
  }
}

TEST(StopLine, StateCarriesAcrossChunks) {
  StopLineMatcher m;
  for (const char* part : {"sto", "p now\n  S", "\xc5", "\xbf"}) EXPECT_FALSE(m.feed(part));
  StopLineMatcher split;
  for (const char* part : {"\xc5", "\xbft", "op", " \r"}) EXPECT_FALSE(split.feed(part));
  EXPECT_TRUE(split.feed("\n"));
}

TEST(StopLine, EndlessLinesNeedNoMemory) {
  // Megabytes of white space around the word still make a stop line, and a long junk line
  // is forgotten at its line feed.
  StopLineMatcher m;
  std::string spaces(1 << 20, ' ');
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(m.feed(spaces));
  ASSERT_FALSE(m.feed("stop"));
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(m.feed(spaces));
  EXPECT_TRUE(m.feed("\n"));

  StopLineMatcher junk;
  std::string xs(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(junk.feed(xs));
  EXPECT_TRUE(junk.feed("\nstop\n"));
}

}  // namespace
}  // namespace tarnwick
