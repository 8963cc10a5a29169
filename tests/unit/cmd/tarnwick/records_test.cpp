#include "cmd/tarnwick/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tarnwick::PoolMessage;

TEST(PoolMessage, AcceptedLines) {
  struct Case {
    std::string line;
    std::string id, method, params, result;
    std::optional<std::pair<int64_t, std::string>> error;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"jsonrpc":"2.0","result":{"status":"OK"},"error":null})", "1", "", "",
       R"({"status":"OK"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"job","params":{ "job_id" : "j" }})", "", "job",
       R"({ "job_id" : "j" })", "", std::nullopt},
      {R"({"id":"x","error":{"code":-1,"message":"Low difficulty share"}})", "\"x\"", "", "",
       "", std::pair<int64_t, std::string>{-1, "Low difficulty share"}},
      {R"({"ID":[1, 2],"METHOD":"Job","Params":null,"Result":true,"Error":{}})", "[1, 2]",
       "Job", "null", "true", std::pair<int64_t, std::string>{0, ""}},
      {R"({"id":null,"error":{"code":-9223372036854775808,"message":null}})", "null", "", "",
       "", std::pair<int64_t, std::string>{INT64_MIN, ""}},
      {R"({"error":{"code":9223372036854775807,"extra":1}})", "", "", "", "",
       std::pair<int64_t, std::string>{INT64_MAX, ""}},
      {R"({"error":{"code":-0,"CODE":7,"Message":"m"}})", "", "", "", "",
       std::pair<int64_t, std::string>{7, "m"}},
      {R"({"error":{"code":1},"error":null})", "", "", "", "", std::nullopt},
      {"{\"result\":[1,2]}\r\n", "", "", "", "[1,2]", std::nullopt},
      {"  null \n", "", "", "", "", std::nullopt},
      {R"({"unknown":{"deep":[{"a":1}]}})", "", "", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = tarnwick::readPoolMessage(c.line);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const PoolMessage& m = r.value();
    EXPECT_EQ(m.ID, c.id);
    EXPECT_EQ(m.Method, c.method);
    EXPECT_EQ(m.Result, c.result);
    EXPECT_EQ(m.Params, c.params);
    ASSERT_EQ(m.Error.has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(m.Error->Code, c.error->first);
      EXPECT_EQ(m.Error->Message, c.error->second);
    }
  }
}

TEST(PoolMessage, RefusedLines) {
  const std::vector<std::string> cases = {
      R"({"id":1,"error":"bad share"})",
      R"({"error":true})",
      R"({"error":[]})",
      R"({"error":{"code":"1"}})",
      R"({"error":{"code":1.0}})",
      R"({"error":{"code":1e3}})",
      R"({"error":{"code":9223372036854775808}})",
      R"({"error":{"code":-9223372036854775809}})",
      R"({"error":{"message":5}})",
      R"({"method":5})",
      R"({"method":["job"]})",
      "[]",
      "\"job\"",
      "",
      "\r\n",
      "{} {}",
      "{\"id\":1} x",
      "{\"id\":1",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(tarnwick::readPoolMessage(c).ok());
  }
}

TEST(LoginAndShareResults, ReadOrRefuse) {
  auto login = tarnwick::readLoginResult(
      R"({"id":"w","job":{"job_id":"j","height":5,"header":{"a" : 1},"share_target":"9"},"status":"OK"})");
  ASSERT_TRUE(login.ok()) << login.error().message();
  ASSERT_TRUE(login.value().Job.has_value());
  EXPECT_EQ(login.value().Job->JobID, "j");
  EXPECT_EQ(login.value().Job->Height, 5u);
  EXPECT_EQ(login.value().Job->Header, R"({"a" : 1})");
  EXPECT_EQ(login.value().Job->ShareTarget, "9");

  for (std::string ok : {R"({"job":null})", "{}", "null", R"({"status":"OK"})", R"({"JOB":null})"}) {
    SCOPED_TRACE(ok);
    auto r = tarnwick::readLoginResult(ok);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r.value().Job.has_value());
  }
  for (std::string bad : {R"({"job":"j"})", R"({"job":[]})", R"({"job":{"height":"1"}})", "true",
                          "", "{} x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tarnwick::readLoginResult(bad).ok());
  }

  struct ShareCase {
    std::string raw;
    bool ok, accepted, block;
    std::string status;
  };
  const std::vector<ShareCase> shares = {
      {R"({"accepted":true,"block":true,"status":"OK"})", true, true, true, "OK"},
      {R"({"Accepted":true})", true, true, false, ""},
      {R"({"accepted":false})", true, false, false, ""},
      {R"({"accepted":null,"block":null,"status":null})", true, false, false, ""},
      {R"({"status":"KEEPALIVED"})", true, false, false, "KEEPALIVED"},
      {"null", true, false, false, ""},
      {"true", false, false, false, ""},
      {R"({"accepted":"true"})", false, false, false, ""},
      {R"({"accepted":1})", false, false, false, ""},
      {R"({"status":1})", false, false, false, ""},
      {"", false, false, false, ""},
  };
  for (const auto& c : shares) {
    SCOPED_TRACE(c.raw);
    auto r = tarnwick::readShareResult(c.raw);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.value().Accepted, c.accepted);
    EXPECT_EQ(r.value().Block, c.block);
    EXPECT_EQ(r.value().Status, c.status);
  }
}

TEST(HttpBodies, JobIsTheFirstValue) {
  struct Case {
    std::string body;
    bool ok;
    std::string jobID;
  };
  const std::vector<Case> cases = {
      {R"({"job_id":"a","header":{}} and then some <html>)", true, "a"},
      {"\r\n  {\"job_id\":\"b\"}{\"job_id\":\"c\"}", true, "b"},
      {"null", true, ""},
      {"", false, ""},
      {"<html>503</html>", false, ""},
      {R"({"job_id":5})", false, ""},
      {R"([{"job_id":"a"}])", false, ""},
      {R"({"job_id":"a")", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = tarnwick::readJobBody(c.body);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value().JobID, c.jobID);
    }
  }
}

TEST(HttpBodies, SubmitReplyLenientAndStrict) {
  struct Case {
    std::string body;
    bool accepted, block;
    std::string error;
    bool strictOk;
  };
  const std::vector<Case> cases = {
      {R"({"accepted":true,"block":true})", true, true, "", true},
      {R"({"accepted":false,"error":"stale share"})", false, false, "stale share", true},
      {R"({"ACCEPTED":true} trailing text)", true, false, "", true},
      {R"({"accepted":"yes","block":true,"error":"e"})", false, true, "e", false},
      {R"({"accepted":true,"error":{"code":1}})", true, false, "", false},
      {R"({"accepted":true,"accepted":"x"})", true, false, "", false},
      {R"({"accepted":null,"error":null})", false, false, "", true},
      {"null", false, false, "", true},
      {"<html><body>500 Internal Server Error</body></html>", false, false, "", false},
      {"", false, false, "", false},
      {R"({"accepted":true)", false, false, "", false},
      {R"([{"accepted":true}])", false, false, "", false},
      {R"("accepted")", false, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    tarnwick::SubmitReply r = tarnwick::readSubmitReplyLenient(c.body);
    EXPECT_EQ(r.Accepted, c.accepted);
    EXPECT_EQ(r.Block, c.block);
    EXPECT_EQ(r.Error, c.error);
    auto strict = tarnwick::readSubmitReply(c.body);
    EXPECT_EQ(strict.ok(), c.strictOk);
    if (strict.ok()) {
      EXPECT_EQ(strict.value().Accepted, c.accepted);
      EXPECT_EQ(strict.value().Error, c.error);
    }
  }
}

TEST(Requests, WrittenByteForByte) {
  EXPECT_EQ(tarnwick::writeRequest(1, "login", {"U", "W", "tarnwick/0.3.0"}),
            R"({"id":1,"jsonrpc":"2.0","method":"login","params":["U","W","tarnwick/0.3.0"]})");
  EXPECT_EQ(tarnwick::writeRequest(2, "submit", {"J", "42"}),
            R"({"id":2,"jsonrpc":"2.0","method":"submit","params":["J","42"]})");
  EXPECT_EQ(tarnwick::writeRequest(18446744073709551615u, "keepalived", {}),
            R"({"id":18446744073709551615,"jsonrpc":"2.0","method":"keepalived","params":[]})");
  // Texts carry the writing escapes.
  EXPECT_EQ(tarnwick::writeRequest(3, "login", {"a\"b\\c\n\t\x01<&>", "\xE2\x80\xA8x\xFF"}),
            R"({"id":3,"jsonrpc":"2.0","method":"login","params":["a\"b\\c\n\t\u0001\u003c\u0026\u003e","\u2028x\ufffd"]})");
  EXPECT_EQ(tarnwick::writeSubmitBody("J", "U", "42", "W"),
            R"({"job_id":"J","login":"U","nonce":"42","worker":"W"})");
  EXPECT_EQ(tarnwick::writeSubmitBody("j<1>", "u\"", "18446744073709551615", ""),
            R"({"job_id":"j\u003c1\u003e","login":"u\"","nonce":"18446744073709551615","worker":""})");
}

}  // namespace
