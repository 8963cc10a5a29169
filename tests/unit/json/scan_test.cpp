#include "json/scan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "support/json_dom.h"

namespace {

using State = tarnwick::json::Scanner::State;

struct Outcome {
  State state;
  std::string value;  // the value's bytes when Complete
  uint64_t consumed;  // bytes the feeds said lie before the value's end
  bool operator==(const Outcome&) const = default;
};

// Scans `text` cut into the given chunks, then ends the stream.
Outcome scan(std::string_view text, const std::vector<size_t>& cuts) {
  tarnwick::json::Scanner s;
  Outcome o{State::Blank, "", 0};
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t to = i < cuts.size() ? cuts[i] : text.size();
    o.consumed += s.feed(text.substr(from, to - from));
    from = to;
  }
  o.state = s.finish();
  if (o.state == State::Complete)
    o.value = std::string(text.substr(s.begin(), s.end() - s.begin()));
  return o;
}

TEST(JsonScan, FindsTheEndOfTheFirstValueAtAnySplit) {
  struct Case {
    std::string text;
    State state;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"{\"a\":1} and then {\"b\"", State::Complete, "{\"a\":1}"},
      {" \t\r\n[1,[2,{\"b\":\"]}\"}]] x", State::Complete, "[1,[2,{\"b\":\"]}\"}]]"},
      {"\"a\\\"b\\\\\"rest\"", State::Complete, "\"a\\\"b\\\\\""},
      {"{\"k\":\"\\u005c\"}}", State::Complete, "{\"k\":\"\\u005c\"}"},
      {"12", State::Complete, "12"},
      {" -12.5e+3,4", State::Complete, "-12.5e+3"},
      {"0123", State::Complete, "0"},
      {"1.x", State::Complete, "1."},  // the reader then refuses it
      {"true false", State::Complete, "true"},
      {"nullx", State::Complete, "null"},
      {"{]", State::Complete, "{]"},  // brackets are counted, not matched
      {std::string(100000, '[') + std::string(100000, ']') + "[", State::Complete,
       std::string(100000, '[') + std::string(100000, ']')},
      {"tru", State::Open, ""},
      {"{\"a\":[1,2", State::Open, ""},
      {"\"abc\\\"", State::Open, ""},
      {"", State::Blank, ""},
      {"  \n\t\r ", State::Blank, ""},
      {"<html>{}", State::Invalid, ""},
      {"trux", State::Invalid, ""},
      {"\v{}", State::Invalid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    Outcome whole = scan(c.text, {});
    EXPECT_EQ(whole.state, c.state);
    EXPECT_EQ(whole.value, c.value);
    if (c.state == State::Complete) {
      EXPECT_EQ(whole.consumed, c.text.find(c.value) + c.value.size());  // nothing after it
      auto doc = tarnwick::json::ParseFirst(c.text);
      if (doc) {
        EXPECT_EQ(doc->root().raw(), c.value);
      }
    }
    if (c.text.size() > 64) continue;
    std::vector<size_t> bytes;
    for (size_t i = 1; i < c.text.size(); ++i) {
      EXPECT_EQ(scan(c.text, {i}), whole) << "split at " << i;
      bytes.push_back(i);
    }
    EXPECT_EQ(scan(c.text, bytes), whole) << "one byte a chunk";
  }
}

TEST(JsonScan, CompleteOnlyWhenTheValueCannotGoOn) {
  // A closed value is complete as its last byte arrives; a bare number waits for the next
  // byte or the end of the stream.
  struct Case {
    std::vector<std::string> chunks;
    std::vector<State> after;  // the state after each chunk
  };
  const std::vector<Case> cases = {
      {{"12", "3", " "}, {State::Open, State::Open, State::Complete}},
      {{"  ", "{\"a\":\"\\", "\"", "\"}", "{"},
       {State::Blank, State::Open, State::Open, State::Complete, State::Complete}},
      {{"[", "\"]\"", "]"}, {State::Open, State::Open, State::Complete}},
      {{"nul", "l"}, {State::Open, State::Complete}},
  };
  for (const auto& c : cases) {
    tarnwick::json::Scanner s;
    std::string all;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      SCOPED_TRACE(all + "|" + c.chunks[i]);
      bool wasComplete = s.state() == State::Complete;
      size_t n = s.feed(c.chunks[i]);
      EXPECT_EQ(s.state(), c.after[i]);
      if (wasComplete) {
        EXPECT_EQ(n, 0u);
      }
      all += c.chunks[i];
    }
  }
}

}  // namespace
