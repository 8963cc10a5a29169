/*
 * Checks how a mining job is read from JSON by ReadJob and written by WriteJob. A job fails as a
 * whole on invalid JSON or a wrongly typed plain field, while a bad header or target only marks
 * its own part: HeaderError is set, or the target's parsed value stays empty. The tests therefore
 * compare the plain fields through Fields and hold the header against what ParseHeader makes of
 * the same text. The last tests cover the nesting bound and a round trip from writer to reader.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pow/header.h"
#include "pow/job.h"
#include "pow/selftest.h"
#include "records/records.h"
#include "support/records.h"

namespace {

using tarnwick::records::Job;
using tarnwick::records::JobText;

// The record's own fields; the header is compared on its own.
struct Fields {
  std::string JobID;
  uint64_t Height;
  std::string ShareTarget, BlockTarget;
  uint64_t ShareDiff;
  // The defaulted comparison covers every member, so a field added here is compared at once, but
  // fields() and show() must be extended along with it.
  bool operator==(const Fields&) const = default;
};

// Copies the targets as text, not as parsed numbers, and leaves out the header and its error,
// which have tests of their own.
Fields fields(const Job& j) {
  return {j.JobID, j.Height, j.ShareTarget, j.BlockTarget, j.ShareDiff};
}

// Builds the text for failure messages, because GoogleTest would print a plain struct without a
// printer as raw bytes.
std::string show(const Fields& f) {
  return "{" + f.JobID + "," + std::to_string(f.Height) + "," + f.ShareTarget + "," +
         f.BlockTarget + "," + std::to_string(f.ShareDiff) + "}";
}

TEST(ReadJob, AcceptedInputs) {
  struct Case {
    std::string Text;
    Fields Want;
  };
  // Expected values follow the braces of Fields: id, height, share target, block target, share
  // difficulty. Absent keys leave empty text or 0. The first row has height 9262262 beside a
  // header Height of 1, and the job keeps its own number. The row with "HEADER":[] is accepted
  // although an array is no header, since that refusal goes to HeaderError.
  const std::vector<Case> cases = {
      {R"({"job_id":"j1","height":9262262,"header":{"Height":1},"share_target":"5",)"
       R"("block_target":"-7","share_diff":3000})",
       {"j1", 9262262, "5", "-7", 3000}},
      // Key letter case, including the long s standing for s; unknown keys ignored.
      {R"({"JOB_ID":"a","Height":1,"HEADER":[],"Share_Target":"1","BLOCK_target":"2",)"
       "\"\xC5\xBFhare_diff\":4,\"extra\":{\"x\":[1,2]}}",
       {"a", 1, "1", "2", 4}},
      // The last of duplicate keys wins, also across letter case.
      {R"({"job_id":"a","JOB_ID":"b","height":1,"height":2})", {"b", 2, "", "", 0}},
      // A null has the effect of an absent key: an earlier value stands.
      {R"({"job_id":null,"height":null,"header":null,"share_target":null,)"
       R"("block_target":null,"share_diff":null})",
       {"", 0, "", "", 0}},
      {R"({"job_id":"a","job_id":null,"height":3,"height":null,"share_target":"9",)"
       R"("share_target":null,"block_target":"8","BLOCK_TARGET":null,"share_diff":2,"share_diff":null})",
       {"a", 3, "9", "8", 2}},
      {"null", {}},
      {" \r\n{}\t\r\n", {}},
      {R"({"job_id":"h"})", {"h", 0, "", "", 0}},
      {R"({"height":18446744073709551615,"share_diff":0})", {"", UINT64_MAX, "", "", 0}},
      // Escapes decode; invalid UTF-8 reads as U+FFFD.
      {"{\"job_id\":\"a\\u00e9\\n\xFF\"}", {"a\xC3\xA9\n\xEF\xBF\xBD", 0, "", "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto r = tarnwick::records::ReadJob(c.Text);
    // ASSERT ends the test here, because value() below needs a successful result.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(fields(r.value()), c.Want) << show(fields(r.value()));
  }
}

// The header is read where it stands in the job, with the rules and messages of ParseHeader
// on its own text; the targets are read with ParseBig.
TEST(ReadJob, HeaderAndTargetsAreReadWithTheJob) {
  const std::string real(tarnwick::pow::SelfTestHeader());
  // A mix of readable headers, objects with a field ParseHeader may refuse, and values that are no
  // object at all. Each is valid JSON, so the job around it must be readable whatever the header
  // turns out to be.
  const std::vector<std::string> headers = {
      real,
      "{ \"Height\" : 9262262 ,\n\t\"Witness\" : null }",
      R"({"Height": 1, "Unknown": [1, {"a": [[]]}], "height": 2})",
      R"({"Difficulty": 5, "Difficulty": null})",  // the header's own rule: null is zero
      R"({"Height": -1})",
      R"({"Height": "7", "Height": 1})",
      R"({"TxHash": "12"})",
      R"({"Creator": "zz"})",
      R"({"Witness": "MQ="})",
      R"({"Difficulty": -1})",
      R"({"Difficulty": 2.5e6})",
      "[ 1 , [ ] , { } ]",
      "\"text\"",
      "-1.5e+300",
      "true",
      "null",
  };
  for (const std::string& h : headers) {
    SCOPED_TRACE(h);
    // The extra blanks around the header check that its bounds are found by parsing, and the key
    // after it checks that reading goes on past a refused header.
    auto r = tarnwick::records::ReadJob("{\"header\" :  " + h + "  , \"job_id\":\"x\"}");
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto alone = tarnwick::pow::ParseHeader(h);
    // HeaderError is empty exactly when ParseHeader succeeds on the text alone. This must hold
    // before either branch reads a header or an error.
    ASSERT_EQ(!r.value().HeaderError, alone.ok());
    if (alone.ok()) {
      EXPECT_TRUE(r.value().Header == alone.value());
    } else {
      EXPECT_EQ(r.value().HeaderError->message(), alone.error().message());
      EXPECT_EQ(r.value().HeaderError->code(), alone.error().code());
    }
  }
  // No header: the message ParseHeader gives for no text at all. The last header counts.
  auto none = tarnwick::records::ReadJob(R"({"job_id":"x"})");
  ASSERT_TRUE(none.ok() && none.value().HeaderError);
  EXPECT_EQ(none.value().HeaderError->message(), "header: unexpected end of JSON input");
  auto last = tarnwick::records::ReadJob("{\"header\":" + real + ",\"header\":null}");
  // A null header replaces the earlier one and sets the error, unlike the plain fields, where a
  // null leaves the earlier value standing.
  ASSERT_TRUE(last.ok() && last.value().HeaderError);
  EXPECT_EQ(last.value().HeaderError->message(), "cannot read a JSON null as a Header");
  auto again = tarnwick::records::ReadJob("{\"header\":[],\"HEADER\":" + real + "}");
  ASSERT_TRUE(again.ok());
  // The error left by the first header, an empty array, must be cleared when the later one is
  // read. "HEADER" counts as the same key.
  EXPECT_FALSE(again.value().HeaderError);
  EXPECT_EQ(again.value().Header.Height, 9262262u);

  auto t = tarnwick::records::ReadJob(R"({"share_target":"-0042","block_target":"4e2"})");
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.value().ShareTargetValue);
  // Leading zeros are dropped and the number is read in base ten, so "-0042" gives -42. The
  // exponent form "4e2" is refused, which leaves the block target's value empty without failing
  // the job.
  EXPECT_EQ(*t.value().ShareTargetValue, -42);
  EXPECT_FALSE(t.value().BlockTargetValue);
}

TEST(ReadJob, RefusedInputs) {
  // Pairs of input and exact message. Offsets count bytes from 0: in the text with "x":[1,] the
  // bracket that closes too early is byte 21. The height must be written as plain digits, so 1.0,
  // 1e0 and -0 are refused although their values are whole numbers in range.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"share_target":5})", "cannot read a JSON number into Job field \"share_target\""},
      {R"({"block_target":true})", "cannot read a JSON true into Job field \"block_target\""},
      {R"({"job_id":7})", "cannot read a JSON number into Job field \"job_id\""},
      {R"({"job_id":{"a":1}})", "cannot read a JSON object into Job field \"job_id\""},
      {R"({"job_id":["a"]})", "cannot read a JSON array into Job field \"job_id\""},
      {R"({"height":-1})", "Job field \"height\" is not an integer from 0 to 18446744073709551615"},
      {R"({"height":1.5})",
       "Job field \"height\" is not an integer from 0 to 18446744073709551615"},
      {R"({"height":"7"})", "cannot read a JSON string into Job field \"height\""},
      {R"({"height":18446744073709551616})",
       "Job field \"height\" is not an integer from 0 to 18446744073709551615"},
      {R"({"height":-0})", "Job field \"height\" is not an integer from 0 to 18446744073709551615"},
      {R"({"height":1e0})",
       "Job field \"height\" is not an integer from 0 to 18446744073709551615"},
      {R"({"height":1.0})",
       "Job field \"height\" is not an integer from 0 to 18446744073709551615"},
      {R"({"share_diff":false})", "cannot read a JSON false into Job field \"share_diff\""},
      // A wrong type fails the record even when a later duplicate would be fine.
      {R"({"height":"1","height":1})", "cannot read a JSON string into Job field \"height\""},
      // Invalid JSON anywhere wins over a refusal before it.
      {R"({"height":"1","x":[1,]})",
       "job: invalid character ']' looking for beginning of value at offset 21"},
      {"[]", "cannot read a JSON array as a Job"},
      {"\"job\"", "cannot read a JSON string as a Job"},
      {"5", "cannot read a JSON number as a Job"},
      {"", "job: unexpected end of JSON input"},
      {"{} x", "job: invalid character after top-level value at offset 3"},
      {"{}{}", "job: invalid character after top-level value at offset 2"},
      {"{\"job_id\":\"a\"", "job: unexpected end of JSON input"},
      {"{\"header\":[1,]}",
       "job: invalid character ']' looking for beginning of value at offset 13"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    auto r = tarnwick::records::ReadJob(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), why);
  }
}

TEST(ReadJob, NestingInsideTheHeaderCountsTowardsTheBound) {
  // Nests empty arrays as the header value. The job object is a level too, so the whole text is
  // depth + 1 levels deep.
  auto withHeaderDepth = [](size_t depth) {
    return "{\"header\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  auto deepest =
      tarnwick::records::ReadJob(withHeaderDepth(9999));  // 10000 levels with the job object
  ASSERT_TRUE(deepest.ok()) << deepest.error().message();
  ASSERT_TRUE(deepest.value().HeaderError);
  // At the bound the text is still valid JSON, so only the header is refused, for being an array.
  EXPECT_EQ(deepest.value().HeaderError->message(), "cannot read a JSON array as a Header");
  auto over = tarnwick::records::ReadJob(withHeaderDepth(10000));
  ASSERT_FALSE(over.ok());
  // The prefix {"header": takes bytes 0 to 9, so bracket number k stands at offset 9 + k. Bracket
  // 10000 opens level 10001, one over the bound, at offset 10009.
  EXPECT_EQ(over.error().message(), "job: exceeded max depth at offset 10009");
}

TEST(WriteJob, ReadsBackEqual) {
  const JobText bench{"bench",
                      9262262,
                      R"({"Height":9262262,"Witness":null})",
                      "1" + std::string(40, '0'),
                      "1" + std::string(40, '0'),
                      0};
  // Holds what is hard to write: characters that need escapes, the largest 64-bit numbers, an
  // empty header and an empty target. "-0" must come back as the same text, not as a number.
  const JobText odd{"a\"b\\<&>\n", UINT64_MAX, "", "-0", "", 18446744073709551615u};
  for (const JobText& j : {bench, odd}) {
    std::string text = tarnwick::records::WriteJob(j);
    SCOPED_TRACE(text);
    auto r = tarnwick::records::ReadJob(text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    Fields want{j.JobID, j.Height, j.ShareTarget, j.BlockTarget, j.ShareDiff};
    EXPECT_EQ(fields(r.value()), want) << show(fields(r.value()));
    auto h = tarnwick::pow::ParseHeader(j.Header);
    // The empty header of the second job is refused by ParseHeader, and the job read back must
    // then carry a HeaderError as well.
    ASSERT_EQ(h.ok(), !r.value().HeaderError);
    if (h.ok()) {
      EXPECT_TRUE(h.value() == r.value().Header);
    }
  }
  // Pins the key order and the lack of blanks, and shows the header text placed in the output as
  // JSON rather than as a quoted string.
  EXPECT_EQ(tarnwick::records::WriteJob(bench),
            R"({"job_id":"bench","height":9262262,"header":{"Height":9262262,"Witness":null},)"
            R"("share_target":"10000000000000000000000000000000000000000",)"
            R"("block_target":"10000000000000000000000000000000000000000","share_diff":0})");
}

}  // namespace
