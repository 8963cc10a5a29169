#include "pow/job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tarnwick::pow::Job;

bool sameJob(const Job& a, const Job& b) {
  return a.JobID == b.JobID && a.Height == b.Height && a.Header == b.Header &&
         a.ShareTarget == b.ShareTarget && a.BlockTarget == b.BlockTarget &&
         a.ShareDiff == b.ShareDiff;
}

std::string show(const Job& j) {
  return "{" + j.JobID + "," + std::to_string(j.Height) + ",<" + j.Header + ">," +
         j.ShareTarget + "," + j.BlockTarget + "," + std::to_string(j.ShareDiff) + "}";
}

TEST(ReadJob, AcceptedInputs) {
  struct Case {
    std::string text;
    Job want;
  };
  const std::vector<Case> cases = {
      {R"({"job_id":"j1","height":9262262,"header":{"Height":1},"share_target":"5",)"
       R"("block_target":"-7","share_diff":3000})",
       {"j1", 9262262, R"({"Height":1})", "5", "-7", 3000}},
      // Key letter case, including the long s standing for s; unknown keys ignored.
      {R"({"JOB_ID":"a","Height":1,"HEADER":[],"Share_Target":"1","BLOCK_target":"2",)"
       "\"\xC5\xBFhare_diff\":4,\"extra\":{\"x\":[1,2]}}",
       {"a", 1, "[]", "1", "2", 4}},
      // The last of duplicate keys wins, also across letter case.
      {R"({"job_id":"a","JOB_ID":"b","height":1,"height":2})", {"b", 2, "", "", "", 0}},
      // Nulls leave every field empty; a null header is kept as its text.
      {R"({"job_id":null,"height":null,"header":null,"share_target":null,)"
       R"("block_target":null,"share_diff":null})",
       {"", 0, "null", "", "", 0}},
      {R"({"job_id":"a","job_id":null})", {"", 0, "", "", "", 0}},
      {"null", {}},
      {" \r\n{}\t\r\n", {}},
      // No header: read, to be refused later when its header is parsed.
      {R"({"job_id":"h"})", {"h", 0, "", "", "", 0}},
      {R"({"height":18446744073709551615,"share_diff":0})", {"", UINT64_MAX, "", "", "", 0}},
      // Escapes decode; invalid UTF-8 reads as U+FFFD.
      {"{\"job_id\":\"a\\u00e9\\n\xFF\"}", {"a\xC3\xA9\n\xEF\xBF\xBD", 0, "", "", "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = tarnwick::pow::ReadJob(c.text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(sameJob(r.value(), c.want)) << show(r.value());
  }
}

TEST(ReadJob, HeaderKeepsItsTextByteForByte) {
  const std::vector<std::string> values = {
      "{ \"Height\" : 9262262 ,\n\t\"Witness\" : null }",
      "[ 1 , [ ] , { } ]",
      "\"  spaced \\u0041 text  \"",
      "-1.5e+300",
      "123456789012345678901234567890",
      "true",
      "false",
      "null",
      "\"\xFF raw bytes\"",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    auto r = tarnwick::pow::ReadJob("{\"header\" :  " + v + "  , \"job_id\":\"x\"}");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().Header, v);
  }
}

TEST(ReadJob, RefusedInputs) {
  const std::vector<std::string> cases = {
      R"({"share_target":5})",
      R"({"block_target":true})",
      R"({"job_id":7})",
      R"({"job_id":{"a":1}})",
      R"({"job_id":["a"]})",
      R"({"height":-1})",
      R"({"height":1.5})",
      R"({"height":"7"})",
      R"({"height":18446744073709551616})",
      R"({"height":-0})",
      R"({"height":1e0})",
      R"({"height":1.0})",
      R"({"share_diff":false})",
      // A wrong type fails the record even when a later duplicate would be fine.
      R"({"height":"1","height":1})",
      "[]",
      "\"job\"",
      "5",
      "",
      "{} x",
      "{}{}",
      "{\"job_id\":\"a\"",
      "{\"header\":[1,]}",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(tarnwick::pow::ReadJob(c).ok());
  }
}

TEST(ReadJob, NestingInsideTheHeaderCountsTowardsTheBound) {
  auto withHeaderDepth = [](size_t depth) {
    return "{\"header\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  auto deepest = tarnwick::pow::ReadJob(withHeaderDepth(9999));  // 10000 levels with the job object
  ASSERT_TRUE(deepest.ok()) << deepest.error().message();
  EXPECT_EQ(deepest.value().Header.size(), 2 * 9999u);
  EXPECT_FALSE(tarnwick::pow::ReadJob(withHeaderDepth(10000)).ok());
}

TEST(WriteJob, ReadsBackEqual) {
  const Job bench{"bench", 9262262, R"({"Height":9262262,"Witness":null})",
                  "1" + std::string(40, '0'), "1" + std::string(40, '0'), 0};
  const Job odd{"a\"b\\<&>\n", UINT64_MAX, "", "-0", "", 18446744073709551615u};
  for (const Job& j : {bench, odd}) {
    std::string text = tarnwick::pow::WriteJob(j);
    SCOPED_TRACE(text);
    auto r = tarnwick::pow::ReadJob(text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(sameJob(r.value(), j)) << show(r.value());
  }
  EXPECT_EQ(tarnwick::pow::WriteJob(bench),
            R"({"job_id":"bench","height":9262262,"header":{"Height":9262262,"Witness":null},)"
            R"("share_target":"10000000000000000000000000000000000000000",)"
            R"("block_target":"10000000000000000000000000000000000000000","share_diff":0})");
}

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
