#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/fields.h"
#include "json/json.h"
#include "support/json_dom.h"

namespace {

// The pull reader refuses what Parse refuses, with the same reason, and accepts what it accepts.
TEST(JsonReader, SkipValidatesAsParseReads) {
  const std::vector<std::string> texts = {
      "",
      " ",
      "{",
      "[1,]",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{1:2}",
      "{\"a\":1]",
      "tru",
      "nul",
      "01",
      "-",
      "1.",
      "1e",
      "1e+",
      "\"\\x\"",
      "\"\\u12g4\"",
      "\"a\x01\"",
      "\"abc",
      "[\"\\ud800\", \"\\udc00\\ud800x\"]",
      "{\"k\":{\"k\":[true,false,null,-0.5e-7]}} ",
      "{} x",
      "\xFF",
      "[" + std::string(9999, '[') + std::string(10000, ']'),
      std::string(10001, '[') + std::string(10001, ']'),
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.substr(0, 40));
    std::string why;
    auto doc = tarnwick::json::Parse(t, &why);
    tarnwick::json::Reader r(t);
    bool ok = r.skip() && r.end();
    EXPECT_EQ(ok, doc.has_value());
    if (!doc) {
      EXPECT_EQ(r.error(), why);
    }
  }
}

namespace json = tarnwick::json;

// A record for the walks below: each field's reader notes its place in the table, then reads
// the value as ReadInto does.
struct Thing {
  std::string name;
  uint64_t n = 0;
  bool flag = false;
  std::vector<int> read;
};

template <int F, auto M>
json::Refusal noted(json::Reader& r, Thing& t, std::string_view record, std::string_view key) {
  t.read.push_back(F);
  return json::ReadInto<M>(r, t, record, key);
}

// A walk of an object: the members the caller reads, the rest skipped whole, the key matched
// exact-then-folded, and the reader left right after the object for what follows.
TEST(JsonReader, RecordWalksAnObjectAndSkipsTheRest) {
  const std::string text =
      R"({"skip":{"deep":[[{"x":"y"}],1e5]},"NAME":"a\u00e9","n":7,"n":null,"flag":true,"name":"b"} tail)";
  json::Reader r(text);
  constexpr json::Field<Thing> kFields[] = {
      {"name", noted<0, &Thing::name>},
      {"n", noted<1, &Thing::n>},
      {"flag", noted<2, &Thing::flag>},
  };
  Thing t;
  json::Refusal why = json::ReadRecord(r, json::MakeRecord("Thing", kFields), t);
  EXPECT_FALSE(why);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(t.read, (std::vector<int>{0, 1, 1, 2, 0}));
  EXPECT_EQ(t.name, "b");
  EXPECT_EQ(t.n, 7u);  // the null left the earlier value standing
  EXPECT_TRUE(t.flag);
  EXPECT_EQ(text.substr(r.offset()), " tail");
  EXPECT_FALSE(r.end());
  EXPECT_EQ(r.error(),
            "invalid character after top-level value at offset " + std::to_string(text.size() - 4));
}

// The reading policy: the first refusal wins (the record's own before any member's), the
// members after it are not read into the record, and the whole value is still validated.
TEST(JsonReader, RecordKeepsTheFirstRefusalAndValidatesTheRest) {
  struct Case {
    std::string text;
    json::NullRecord null;
    std::string why;        // empty: none
    std::string reader;     // the reader's error; empty: ok
    std::vector<int> read;  // the members handed to the record
  };
  const json::NullRecord empty = json::NullRecord::Empty;
  const std::vector<Case> cases = {
      {R"({"a":1,"b":"x","a":2})", empty, "", "", {0, 1, 0}},
      {R"({"a":"one","b":"x","a":2})",
       empty,
       "cannot read a JSON string into T field \"a\"",
       "",
       {0}},
      {R"({"b":1,"a":"one"})", empty, "cannot read a JSON number into T field \"b\"", "", {1}},
      {R"({"a":"one","b":[1,]})",
       empty,
       "cannot read a JSON string into T field \"a\"",
       "invalid character ']' looking for beginning of value at offset 18",
       {0}},
      {"null", empty, "", "", {}},
      {"null", json::NullRecord::Refused, "cannot read a JSON null as a T", "", {}},
      {R"(["a",1])", empty, "cannot read a JSON array as a T", "", {}},
      {R"(["a",})",
       empty,
       "",
       "invalid character '}' looking for beginning of value at offset 5",
       {}},
  };
  constexpr json::Field<Thing> kFields[] = {
      {"a", noted<0, &Thing::n>},
      {"b", noted<1, &Thing::name>},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json::Reader r(c.text);
    Thing t;
    json::Refusal why = json::ReadRecord(r, json::MakeRecord("T", "a T", c.null, kFields), t);
    EXPECT_EQ(why.value_or(""), c.why);
    EXPECT_EQ(r.error(), c.reader);
    EXPECT_EQ(t.read, c.read);
    if (r.ok()) {
      EXPECT_TRUE(r.end()) << r.error();
    }
  }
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
    tarnwick::json::Reader r(text);
    ASSERT_TRUE(r.beginArray() && r.nextElement());
    uint64_t v = 5;
    tarnwick::json::Refusal e = tarnwick::json::ReadUint64(r, v, "R", "f");
    EXPECT_EQ(e.value_or(""), c.why);
    if (e || c.value == "null") {
      EXPECT_EQ(v, 5u);  // a refusal, like a null, leaves the field
    }
    // The next element is reached: the refused value was read whole.
    ASSERT_TRUE(r.nextElement()) << r.error();
    EXPECT_FALSE(tarnwick::json::ReadUint64(r, v, "R", "f"));
    EXPECT_EQ(v, 9u);
  }
  int64_t i = 0;
  tarnwick::json::Reader big("-9223372036854775809");
  EXPECT_EQ(*tarnwick::json::ReadInt64(big, i, "R", "c"),
            "R field \"c\" is not a signed 64-bit integer");
  tarnwick::json::Reader notRecord("[1]");
  constexpr json::Field<Thing> kFields[] = {{"n", json::ReadInto<&Thing::n>}};
  Thing t;
  EXPECT_EQ(
      json::ReadRecord(notRecord,
                       json::MakeRecord("Thing", "a Thing", json::NullRecord::Empty, kFields), t),
      "cannot read a JSON array as a Thing");
  EXPECT_TRUE(notRecord.end());
}

}  // namespace
