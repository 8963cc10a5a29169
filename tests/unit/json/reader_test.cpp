#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/fields.h"
#include "json/json.h"

namespace {

// The pull reader refuses what Parse refuses, with the same reason, and accepts what it accepts.
TEST(JsonReader, SkipValidatesAsParseReads) {
  const std::vector<std::string> texts = {
      "", " ", "{", "[1,]", "[1 2]", "{\"a\" 1}", "{\"a\":1,}", "{1:2}", "{\"a\":1]", "tru",
      "nul", "01", "-", "1.", "1e", "1e+", "\"\\x\"", "\"\\u12g4\"", "\"a\x01\"", "\"abc",
      "[\"\\ud800\", \"\\udc00\\ud800x\"]", "{\"k\":{\"k\":[true,false,null,-0.5e-7]}} ",
      "{} x", "\xFF", "[" + std::string(9999, '[') + std::string(10000, ']'),
      std::string(10001, '[') + std::string(10001, ']'),
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.substr(0, 40));
    std::string why;
    auto doc = json::Parse(t, &why);
    json::Reader r(t);
    bool ok = r.skip() && r.end();
    EXPECT_EQ(ok, doc.has_value());
    if (!doc) {
      EXPECT_EQ(r.error(), why);
    }
  }
}

// A walk of an object: the members the caller reads, the rest skipped whole, the key matched
// exact-then-folded, and the reader left right after the object for what follows.
TEST(JsonReader, FieldsWalkAnObjectAndSkipTheRest) {
  const std::string text =
      R"({"skip":{"deep":[[{"x":"y"}],1e5]},"NAME":"a\u00e9","n":7,"n":null,"flag":true,"name":"b"} tail)";
  json::Reader r(text);
  constexpr std::string_view names[] = {"name", "n", "flag"};
  json::Fields fields(r, "a Thing");
  ASSERT_FALSE(fields.refusal());
  std::string name;
  uint64_t n = 0;
  bool flag = false;
  std::vector<int> order;
  int f;
  while (fields.next(names, f)) {
    order.push_back(f);
    json::Refusal e = f == 0   ? json::ReadText(r, name, "Thing", "name")
                      : f == 1 ? json::ReadUint64(r, n, "Thing", "n")
                               : json::ReadBool(r, flag, "Thing", "flag");
    EXPECT_FALSE(e);
  }
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 1, 2, 0}));
  EXPECT_EQ(name, "b");
  EXPECT_EQ(n, 7u);  // the null left the earlier value standing
  EXPECT_TRUE(flag);
  EXPECT_EQ(text.substr(r.offset()), " tail");
  EXPECT_FALSE(r.end());
  EXPECT_EQ(r.error(), "invalid character after top-level value at offset " +
                           std::to_string(text.size() - 4));
}

TEST(JsonReader, FieldRefusalsAreReadPast) {
  struct Case {
    std::string value;
    std::string why;  // empty: read
  };
  const std::vector<Case> uints = {
      {"18446744073709551615", ""},
      {"null", ""},
      {"18446744073709551616", "R field \"f\" is not an integer from 0 to 18446744073709551615"},
      {"-1", "R field \"f\" is not an integer from 0 to 18446744073709551615"},
      {"[1, {\"a\": 2}]", "cannot read a JSON array into R field \"f\""},
      {"\"1\"", "cannot read a JSON string into R field \"f\""},
  };
  for (const auto& c : uints) {
    SCOPED_TRACE(c.value);
    std::string text = "[" + c.value + ", 9]";
    json::Reader r(text);
    ASSERT_TRUE(r.beginArray() && r.nextElement());
    uint64_t v = 5;
    json::Refusal e = json::ReadUint64(r, v, "R", "f");
    EXPECT_EQ(e.value_or(""), c.why);
    if (e || c.value == "null") {
      EXPECT_EQ(v, 5u);  // a refusal, like a null, leaves the field
    }
    // The next element is reached: the refused value was read whole.
    ASSERT_TRUE(r.nextElement()) << r.error();
    EXPECT_FALSE(json::ReadUint64(r, v, "R", "f"));
    EXPECT_EQ(v, 9u);
  }
  int64_t i = 0;
  json::Reader big("-9223372036854775809");
  EXPECT_EQ(*json::ReadInt64(big, i, "R", "c"), "R field \"c\" is not a signed 64-bit integer");
  json::Reader notRecord("[1]");
  json::Fields fields(notRecord, "a Thing");
  ASSERT_TRUE(fields.refusal());
  EXPECT_EQ(*fields.refusal(), "cannot read a JSON array as a Thing");
  EXPECT_TRUE(notRecord.end());
}

}  // namespace
