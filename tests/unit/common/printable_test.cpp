#include "common/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

struct Case {
  std::string in;
  std::string out;
};

// Each case as written to a log line; the comment names the code point's general category.
TEST(Printable, EscapesAllButGraphicCharactersAndTheSpace) {
  const Case cases[] = {
      {"job 1-a.B~", "job 1-a.B~"},
      {"", ""},
      {"\\", "\\\\"},
      {"\\n", "\\\\n"},  // the two characters, apart from a real line feed
      {"\n", "\\n"},
      {"\r\t", "\\r\\t"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[31m", "\\x1b[31m"},
      {"job\n1\r\t\x1b[31m\x7f\x01 \\ \xc3\xa9\xff",  // all kinds in one pool text
       "job\\n1\\r\\t\\x1b[31m\\x7f\\x01 \\\\ \xc3\xa9\\xff"},
      {"\x7f", "\\x7f"},                                         // DEL, Cc
      {"\x0b\x0c\x1c\x1d\x1e", "\\x0b\\x0c\\x1c\\x1d\\x1e"},     // line breaks to some splitters
      {"\xc2\x85", "\\u0085"},                                   // NEL, Cc
      {"\xc2\xa0", "\xc2\xa0"},                                  // no-break space, Zs
      {"\xe3\x80\x80", "\xe3\x80\x80"},                          // ideographic space, Zs
      {"\xc2\xad", "\\u00ad"},                                   // soft hyphen, Cf
      {"\xd8\x9c", "\\u061c"},                                   // Arabic letter mark, Cf
      {"\xe2\x80\x8b", "\\u200b"},                               // zero width space, Cf
      {"\xe2\x80\xa8", "\\u2028"},                               // line separator, Zl
      {"\xe2\x80\xa9", "\\u2029"},                               // paragraph separator, Zp
      {"\xef\xbb\xbf", "\\ufeff"},                               // byte order mark, Cf
      {"\xee\x80\x80", "\\ue000"},                               // private use, Co
      {"\xcd\xb8", "\\u0378"},                                   // unassigned, Cn
      {"\xef\xbf\xbe", "\\ufffe"},                               // noncharacter, Cn
      {"\xf3\xa0\x80\x81", "\\U000e0001"},                       // language tag, Cf
      {"\xf3\xb0\x80\x80", "\\U000f0000"},                       // supplementary private use, Co
      {"\xf4\x8f\xbf\xbf", "\\U0010ffff"},                       // unassigned, Cn
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                  // emoji, So
      {"e\xcc\x81\xc3\xa9", "e\xcc\x81\xc3\xa9"},                // combining mark, Mn; letter, Ll
      {"\xe3\x90\x80\xe4\xb6\xbf", "\xe3\x90\x80\xe4\xb6\xbf"},  // both ends of a block, Lo
      {"\xf0\xb1\x8d\x8b", "\\U0003134b"},                       // just past an ideograph block, Cn
      // Bytes that are not valid UTF-8 are escaped one by one.
      {"\xff", "\\xff"},
      {"a\x80z", "a\\x80z"},
      {"\xe2\x80", "\\xe2\\x80"},  // cut short
      {"\xe2\x80"
       "a",
       "\\xe2\\x80a"},
      {"\xc0\xaf", "\\xc0\\xaf"},  // overlong "/"
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
      {"\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},  // surrogates
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},                    // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeText(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(QuoteText(c.in), "\"" + c.out + "\"") << testing::PrintToString(c.in);
  }
}

TEST(Printable, QuotedFormEscapesTheDoubleQuote) {
  EXPECT_EQ(QuoteText("a\"b\\"), "\"a\\\"b\\\\\"");
  EXPECT_EQ(EscapeText("a\"b\\"), "a\"b\\\\");
}

// The lookup is a binary search: the generated ranges must be sorted, disjoint and merged.
TEST(Printable, TableIsSortedAndMerged) {
  std::span<const CodeRange> r = PrintableRanges();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.front().first, 0x20u);
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_LE(r[i].first, r[i].last) << i;
    if (i > 0) {
      EXPECT_GT(r[i].first, r[i - 1].last + 1) << i;
    }
  }
  EXPECT_LE(r.back().last, 0x10FFFFu);
}

}  // namespace
}  // namespace tarnwick
