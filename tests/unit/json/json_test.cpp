#include "json/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/json_dom.h"

namespace {

using tarnwick::json::Kind;

std::string nested(size_t depth, char open, char close, std::string_view inner = "") {
  std::string s;
  for (size_t i = 0; i < depth; ++i)
    s += open == '{' ? std::string("{\"a\":") : std::string(1, open);
  s += inner.empty() ? (open == '{' ? std::string("1") : std::string()) : std::string(inner);
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonParse, AcceptsOneValueWithWhiteSpaceAround) {
  struct Case {
    std::string text;
    Kind kind;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"null", Kind::Null, "null"},
      {" \t\r\ntrue\n", Kind::True, "true"},
      {"false", Kind::False, "false"},
      {"0", Kind::Number, "0"},
      {"-0", Kind::Number, "-0"},
      {"-12.5e+3", Kind::Number, "-12.5e+3"},
      {"1E-2", Kind::Number, "1E-2"},
      {"123456789012345678901234567890", Kind::Number, "123456789012345678901234567890"},
      {"\"\"", Kind::String, "\"\""},
      {"[]", Kind::Array, "[]"},
      {"{}", Kind::Object, "{}"},
      {"\r\n { \"a\" : [ 1 , { } ] }\r\n", Kind::Object, "{ \"a\" : [ 1 , { } ] }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string err;
    auto doc = tarnwick::json::Parse(c.text, &err);
    ASSERT_TRUE(doc) << err;
    EXPECT_EQ(doc->root().kind(), c.kind);
    EXPECT_EQ(doc->root().raw(), c.raw);
  }
}

TEST(JsonParse, RefusesMalformedOrTrailingText) {
  const std::vector<std::string> cases = {"",
                                          " ",
                                          "{",
                                          "}",
                                          "[1,]",
                                          "[,1]",
                                          "[1 2]",
                                          "{\"a\":1,}",
                                          "{\"a\" 1}",
                                          "{\"a\":}",
                                          "{1:2}",
                                          "{'a':1}",
                                          "{\"a\":1 \"b\":2}",
                                          "01",
                                          "-",
                                          "-01",
                                          "1.",
                                          ".5",
                                          "1e",
                                          "1e+",
                                          "+1",
                                          "0x10",
                                          "NaN",
                                          "Infinity",
                                          "tru",
                                          "nul",
                                          "truex",
                                          "True",
                                          "\"abc",
                                          "\"a\nb\"",
                                          "\"a\tb\"",
                                          std::string("\"a\0b\"", 5),
                                          "\"\\x\"",
                                          "\"\\u12\"",
                                          "\"\\u12g4\"",
                                          "\"\\U0041\"",
                                          "{} x",
                                          "{}{}",
                                          "[] []",
                                          "1 2",
                                          "{}\v",
                                          "\f{}",
                                          "\xEF\xBB\xBF{}",
                                          "/* c */ {}",
                                          "{\"a\":1}//"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    std::string err;
    EXPECT_FALSE(tarnwick::json::Parse(c, &err));
    EXPECT_FALSE(err.empty());
  }
}

TEST(JsonParse, FirstValueIgnoresWhatFollows) {
  struct Case {
    std::string text;
    std::string raw;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"{\"a\":1} trailing <html>", "{\"a\":1}"},
      {"  \r\n[1,2]]]]", "[1,2]"},
      {"{}{\"b\":", "{}"},
      {"null garbage", "null"},
      {"\"s\"\"t\"", "\"s\""},
      {"", ""},
      {"   ", ""},
      {"<html>{}</html>", ""},
      {"{\"a\":1", ""},
      {"{\"a\":01}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = tarnwick::json::ParseFirst(c.text);
    if (c.raw.empty()) {
      EXPECT_FALSE(doc);
    } else {
      ASSERT_TRUE(doc);
      EXPECT_EQ(doc->root().raw(), c.raw);
    }
  }
}

TEST(JsonParse, RawTextOfEveryKindKeepsInnerWhiteSpace) {
  const std::string text =
      "{\"o\" :  { \"k\" : [ 1 ,\t2 ] , \"e\" : { } }  ,\n\"a\":[ \"x\" , null ],"
      "\"s\":\"a \\\" b\",\"n\": -1.5E+3 ,\"t\":true,\"f\":false,\"z\":null}";
  auto doc = tarnwick::json::Parse(text);
  ASSERT_TRUE(doc);
  std::vector<std::pair<std::string, std::string>> got;
  for (const tarnwick::json::Member& m : doc->root().members()) {
    got.emplace_back(std::string(m.key), std::string(m.value().raw()));
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"o", "{ \"k\" : [ 1 ,\t2 ] , \"e\" : { } }"},
      {"a", "[ \"x\" , null ]"},
      {"s", "\"a \\\" b\""},
      {"n", "-1.5E+3"},
      {"t", "true"},
      {"f", "false"},
      {"z", "null"}};
  EXPECT_EQ(got, want);
}

TEST(JsonParse, IteratesElementsAndDuplicateMembersInOrder) {
  auto doc = tarnwick::json::Parse("{\"a\":[1,[2,3],{\"x\":4},5],\"a\":2,\"b\":{}}");
  ASSERT_TRUE(doc);
  std::vector<std::string> keys, elems;
  for (const tarnwick::json::Member& m : doc->root().members()) {
    keys.emplace_back(m.key);
    for (tarnwick::json::Value e : m.value().elements()) elems.emplace_back(e.raw());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_EQ(elems, (std::vector<std::string>{"1", "[2,3]", "{\"x\":4}", "5"}));
  // Scalars and the other container kind iterate as empty.
  auto num = tarnwick::json::Parse("7");
  ASSERT_TRUE(num);
  EXPECT_EQ(num->root().members().begin(), num->root().members().end());
  EXPECT_EQ(num->root().elements().begin(), num->root().elements().end());
}

TEST(JsonParse, DecodesStrings) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\ude00\ud83d")", fffd + fffd},
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\"a\xFF"
       "b\"",
       "a" + fffd + "b"},
      {"\"\xE2\x82\"", fffd + fffd},
      {"\"\xC0\xAF\"", fffd + fffd},
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
      {"\"\x7F\"", "\x7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = tarnwick::json::Parse(c.text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->root().str(), c.want);
    EXPECT_EQ(doc->root().raw(), c.text);  // the raw text is never rewritten
  }
}

TEST(JsonParse, NestingIsBoundedWithoutRecursion) {
  for (char open : {'[', '{'}) {
    char close = open == '[' ? ']' : '}';
    SCOPED_TRACE(open);
    EXPECT_TRUE(tarnwick::json::Parse(nested(tarnwick::json::kMaxDepth, open, close)));
    std::string err;
    EXPECT_FALSE(tarnwick::json::Parse(nested(tarnwick::json::kMaxDepth + 1, open, close), &err));
    EXPECT_NE(err.find("depth"), std::string::npos) << err;
    EXPECT_FALSE(tarnwick::json::ParseFirst(nested(tarnwick::json::kMaxDepth + 1, open, close)));
  }
  // Far past the bound, and unterminated: refused, not a stack overflow.
  EXPECT_FALSE(tarnwick::json::Parse(std::string(2'000'000, '[')));
  // Mixed nesting counts both kinds.
  std::string mixed;
  for (size_t i = 0; i < tarnwick::json::kMaxDepth / 2 + 1; ++i) mixed += "[{\"a\":";
  EXPECT_FALSE(
      tarnwick::json::Parse(mixed + "1" + std::string(tarnwick::json::kMaxDepth / 2 + 1, '}')));
}

TEST(JsonNumbers, IntegerReadersKeepTheirRanges) {
  struct Case {
    std::string text;
    std::optional<uint64_t> u;
    std::optional<int64_t> i;
    bool integer;
  };
  const std::vector<Case> cases = {
      {"0", 0, 0, true},
      {"42", 42, 42, true},
      {"18446744073709551615", UINT64_MAX, std::nullopt, true},
      {"18446744073709551616", std::nullopt, std::nullopt, true},
      {"9223372036854775807", INT64_MAX, INT64_MAX, true},
      {"9223372036854775808", 9223372036854775808u, std::nullopt, true},
      {"-9223372036854775808", std::nullopt, INT64_MIN, true},
      {"-9223372036854775809", std::nullopt, std::nullopt, true},
      {"-0", std::nullopt, 0, true},
      {"-1", std::nullopt, -1, true},
      {"1.0", std::nullopt, std::nullopt, false},
      {"1e0", std::nullopt, std::nullopt, false},
      {"1E3", std::nullopt, std::nullopt, false},
      {"2.5e6", std::nullopt, std::nullopt, false},
      {"\"7\"", std::nullopt, std::nullopt, false},
      {"true", std::nullopt, std::nullopt, false},
      {"null", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = tarnwick::json::Parse(c.text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(tarnwick::json::AsUint64(doc->root()), c.u);
    EXPECT_EQ(tarnwick::json::AsInt64(doc->root()), c.i);
    EXPECT_EQ(tarnwick::json::IsIntegerLiteral(doc->root()), c.integer);
  }
}

TEST(JsonKeys, FoldingMatchesAsciiNamesOnly) {
  struct Case {
    std::string key, name;
    bool eq;
  };
  const std::vector<Case> cases = {
      {"job_id", "job_id", true},
      {"JOB_ID", "job_id", true},
      {"Job_Id", "job_id", true},
      {"height", "Height", true},
      {"\xE2\x84\xAA"
       "ey",
       "key", true},  // Kelvin sign for k
      {"\xE2\x84\xAA"
       "EY",
       "Key", true},
      {"\xC5\xBF"
       "tatus",
       "status", true},  // long s for s
      {"\xC5\xBF"
       "tatus",
       "Status", true},
      {"\xC4\xB1"
       "d",
       "id", false},  // dotless i is not i
      {"\xC3\xA9", "e", false},
      {"\xE2\x84\xAA", "s", false},
      {"\xC5\xBF", "k", false},
      {"job-id", "job_id", false},
      {"job_i", "job_id", false},
      {"job_idd", "job_id", false},
      {"job_id ", "job_id", false},
      {"JOB@ID", "job`id", false},  // only letters fold
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.name);
    EXPECT_EQ(tarnwick::json::EqualFoldASCII(c.key, c.name), c.eq);
  }
  const std::string_view names[] = {"ab", "AB", "cd"};
  EXPECT_EQ(tarnwick::json::MatchField("AB", names), 1);  // exact match wins over an earlier fold
  EXPECT_EQ(tarnwick::json::MatchField("Ab", names), 0);  // else the first folded match
  EXPECT_EQ(tarnwick::json::MatchField("CD", names), 2);
  EXPECT_EQ(tarnwick::json::MatchField("x", names), -1);
}

TEST(JsonWrite, QuotesWithEscapes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F\""},
      {"a\xFF"
       "b\xC3",
       R"("a\ufffdb\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    tarnwick::json::AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.out);
    // What is written reads back as the text itself, or as the text with each invalid byte
    // replaced by U+FFFD.
    auto doc = tarnwick::json::Parse(out);
    ASSERT_TRUE(doc);
    std::string fixed;
    for (size_t i = 0; i < c.in.size();) {
      size_t n = tarnwick::json::ValidUTF8Prefix(std::string_view(c.in).substr(i));
      fixed += n == 0 ? std::string("\xEF\xBF\xBD") : c.in.substr(i, n);
      i += n == 0 ? 1 : n;
    }
    EXPECT_EQ(doc->root().str(), fixed);
  }
}

TEST(JsonWrite, WriterIsCompactInCallerOrder) {
  tarnwick::json::Writer w;
  w.beginObject()
      .key("z")
      .uint64(18446744073709551615u)
      .key("a")
      .int64(-9223372036854775807 - 1)
      .key("list")
      .beginArray()
      .string("x")
      .boolean(true)
      .boolean(false)
      .null()
      .beginArray()
      .endArray()
      .beginObject()
      .endObject()
      .endArray()
      .key("raw")
      .raw("[1, 2]")
      .key("k\"")
      .beginObject()
      .key("n")
      .uint64(0)
      .endObject()
      .endObject();
  EXPECT_EQ(w.str(), R"({"z":18446744073709551615,"a":-9223372036854775808,)"
                     R"("list":["x",true,false,null,[],{}],"raw":[1, 2],"k\"":{"n":0}})");
  tarnwick::json::Writer top;
  top.beginArray().endArray();
  EXPECT_EQ(top.take(), "[]");
}

TEST(JsonWrite, DoubleIsTheShortestTextThatReadsBack) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {1.0, "1"},
      {1000.0 / 15, "66.66666666666667"},
      {18518.0 / 15, "1234.5333333333333"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {5e-7, "5e-7"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {999999999999999868928.0, "999999999999999900000"},  // the double just below 1e21
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {-2.5, "-2.5"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(tarnwick::json::Writer().number(v).str(), text) << text;
  // No JSON form: written as null, in place of the value.
  for (double v :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(tarnwick::json::Writer().beginArray().number(v).number(0.5).endArray().str(),
              "[null,0.5]");
  }
}

}  // namespace
