#include "records/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/records.h"

namespace {

using tarnwick::records::Message;

// Lines as the session reads them: the envelope, and "params" and "result" as their records.
TEST(Message, AcceptedLines) {
  struct Case {
    std::string line;
    std::string method;
    std::optional<std::pair<int64_t, std::string>> error;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"jsonrpc":"2.0","result":{"status":"OK"},"error":null})", "", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"job","params":{ "job_id" : "j" }})", "job", std::nullopt},
      {R"({"id":"x","error":{"code":-1,"message":"Low difficulty share"}})", "",
       std::pair<int64_t, std::string>{-1, "Low difficulty share"}},
      {R"({"ID":[1, 2],"METHOD":"Job","Params":null,"Result":true,"Error":{}})", "Job",
       std::pair<int64_t, std::string>{0, ""}},
      {R"({"id":null,"error":{"code":-9223372036854775808,"message":null}})", "",
       std::pair<int64_t, std::string>{INT64_MIN, ""}},
      {R"({"error":{"code":9223372036854775807,"extra":1}})", "",
       std::pair<int64_t, std::string>{INT64_MAX, ""}},
      {R"({"error":{"code":-0,"CODE":7,"Message":"m"}})", "",
       std::pair<int64_t, std::string>{7, "m"}},
      // A null has the effect of an absent key: the earlier value stands.
      {R"({"error":{"code":1},"error":null})", "", std::pair<int64_t, std::string>{1, ""}},
      {R"({"method":"job","method":null,"error":{"code":2,"message":"m","code":null,"message":null}})",
       "job", std::pair<int64_t, std::string>{2, "m"}},
      {"{\"result\":[1,2]}\r\n", "", std::nullopt},
      {"  null \n", "", std::nullopt},
      {R"({"unknown":{"deep":[{"a":1}]}})", "", std::nullopt},
      // A params or result that is no such record fails only that member.
      {R"({"method":"job","params":{"height":"1"},"result":"x"})", "job", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = tarnwick::records::readMessage(c.line);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const Message& m = r.value();
    EXPECT_EQ(m.Method, c.method);
    ASSERT_EQ(m.Error.has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(m.Error->Code, c.error->first);
      EXPECT_EQ(m.Error->Message, c.error->second);
    }
  }
}

TEST(Message, RefusedLines) {
  const std::vector<std::string> cases = {
      R"({"method":5})",
      R"({"method":["job"]})",
      "[]",
      "\"job\"",
      "",
      "\r\n",
      "{} {}",
      "{\"id\":1} x",
      "{\"id\":1",
      // Invalid JSON inside a member that is otherwise passed over.
      R"({"id":[1,],"method":"job"})",
      R"({"method":"job","params":{"job_id":"a","x":tru}})",
      R"({"result":{"accepted":true,"status":"\x"}})",
      R"({"error":[1,]})",
      R"({"error":"\x"})",
      R"({"error":{"code":1,"message":"m"} x})",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(tarnwick::records::readMessage(c).ok());
  }
}

// An "error" that is not null, false or an RPCErr object does not make the line unreadable: it
// is kept as its text (a string's characters, else its JSON text as received), and the last
// "error" that says anything counts.
TEST(Message, AnErrorOfAnotherShapeIsKeptAsItsText) {
  struct Case {
    std::string line;
    std::optional<std::string> other;
    std::optional<std::pair<int64_t, std::string>> error;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"jsonrpc":"2.0","error":"Unauthenticated: unknown wallet","result":null})",
       "Unauthenticated: unknown wallet", std::nullopt},
      {R"({"error":"a\u0000\nb\u00e9"})", std::string("a\0\nb\xC3\xA9", 6), std::nullopt},
      {R"({"error":""})", "", std::nullopt},
      {R"({"error":true})", "true", std::nullopt},
      {R"({"error": -12.5e3 })", "-12.5e3", std::nullopt},
      {R"({"error":[1, "x" ,{}]})", R"([1, "x" ,{}])", std::nullopt},
      {R"({"error":[]})", "[]", std::nullopt},
      // Objects that are no RPCErr: a code of the wrong kind or out of range, a message that is
      // no text.
      {R"({"error":{"code":"E1", "message":"bad wallet"}})",
       R"({"code":"E1", "message":"bad wallet"})", std::nullopt},
      {R"({"error":{"code":1.0}})", R"({"code":1.0})", std::nullopt},
      {R"({"error":{"code":1e3}})", R"({"code":1e3})", std::nullopt},
      {R"({"error":{"code":9223372036854775808}})", R"({"code":9223372036854775808})",
       std::nullopt},
      {R"({"error":{"code":-9223372036854775809}})", R"({"code":-9223372036854775809})",
       std::nullopt},
      {R"({"error":{"message":5}})", R"({"message":5})", std::nullopt},
      // The last one that says anything counts; false says nothing, as a null.
      {R"({"error":"x","error":{"code":1,"message":"m"}})", std::nullopt,
       std::pair<int64_t, std::string>{1, "m"}},
      {R"({"error":{"code":1,"message":"m"},"error":"x"})", "x", std::nullopt},
      {R"({"error":"x","error":null,"error":false})", "x", std::nullopt},
      {R"({"error":false})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = tarnwick::records::readMessage(c.line);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const Message& m = r.value();
    EXPECT_EQ(m.OtherError, c.other);
    ASSERT_EQ(m.Error.has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(m.Error->Code, c.error->first);
      EXPECT_EQ(m.Error->Message, c.error->second);
    }
  }
  // The rest of the line is read as ever.
  auto r = tarnwick::records::readMessage(R"({"error":false,"result":{"accepted":true}})");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value().share.ok());
  EXPECT_TRUE(r.value().share.value().Accepted);
}

TEST(Message, ParamsAsAJob) {
  auto read = [](const std::string& line) {
    auto r = tarnwick::records::readMessage(line);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r).value() : Message{};
  };
  Message m = read(R"({"method":"job","params":{"job_id":"j","height":5,"share_target":"9"}})");
  ASSERT_TRUE(m.params.ok());
  EXPECT_EQ(m.params.value().JobID, "j");
  EXPECT_EQ(m.params.value().Height, 5u);
  // Null params: an empty Job; absent or wrongly typed params: no Job.
  Message null = read(R"({"method":"job","params":null})");
  ASSERT_TRUE(null.params.ok());
  EXPECT_EQ(null.params.value().JobID, "");
  EXPECT_TRUE(null.params.value().headerError);
  EXPECT_FALSE(read(R"({"method":"job"})").params.ok());
  EXPECT_FALSE(read(R"({"method":"job","params":[]})").params.ok());
  EXPECT_FALSE(read(R"({"method":"job","params":{"share_target":5}})").params.ok());
  // The last params counts.
  Message last = read(R"({"params":{"job_id":5},"params":{"job_id":"b"}})");
  ASSERT_TRUE(last.params.ok());
  EXPECT_EQ(last.params.value().JobID, "b");
}

TEST(Message, ResultAsLoginAndShare) {
  auto result = [](const std::string& raw) {
    auto r = tarnwick::records::readMessage("{\"result\":" + raw + "}");
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r).value() : Message{};
  };
  Message login = result(
      R"({"id":"w","job":{"job_id":"j","height":5,"header":{"Height" : 1},"share_target":"9"},"status":"OK"})");
  ASSERT_TRUE(login.login.ok()) << login.login.error().message();
  ASSERT_TRUE(login.login.value().job.has_value());
  EXPECT_EQ(login.login.value().job->JobID, "j");
  EXPECT_EQ(login.login.value().job->Height, 5u);
  EXPECT_EQ(login.login.value().job->header.Height, 1u);
  EXPECT_EQ(login.login.value().job->ShareTarget, "9");
  EXPECT_TRUE(login.share.ok());

  for (std::string ok :
       {R"({"job":null})", "{}", "null", R"({"status":"OK"})", R"({"JOB":null})"}) {
    SCOPED_TRACE(ok);
    Message m = result(ok);
    ASSERT_TRUE(m.login.ok()) << m.login.error().message();
    EXPECT_FALSE(m.login.value().job.has_value());
  }
  Message kept = result(R"({"job":{"job_id":"a"},"job":null})");
  ASSERT_TRUE(kept.login.ok() && kept.login.value().job);
  EXPECT_EQ(kept.login.value().job->JobID, "a");
  for (std::string bad : {R"({"job":"j"})", R"({"job":[]})", R"({"job":{"height":"1"}})", "true"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(result(bad).login.ok());
  }
  auto absent = tarnwick::records::readMessage("{}");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value().login.ok());
  EXPECT_FALSE(absent.value().share.ok());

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
      // A null after a value leaves it standing.
      {R"({"accepted":true,"accepted":null,"block":true,"BLOCK":null,"status":"s","status":null})",
       true, true, true, "s"},
      {R"({"accepted":true,"accepted":false})", true, false, false, ""},
      {R"({"status":"KEEPALIVED"})", true, false, false, "KEEPALIVED"},
      {"null", true, false, false, ""},
      // A login job of the wrong type does not touch the share reading.
      {R"({"job":5,"accepted":true})", true, true, false, ""},
      {"true", false, false, false, ""},
      {R"({"accepted":"true"})", false, false, false, ""},
      {R"({"accepted":1})", false, false, false, ""},
      {R"({"status":1})", false, false, false, ""},
  };
  for (const auto& c : shares) {
    SCOPED_TRACE(c.raw);
    Message m = result(c.raw);
    ASSERT_EQ(m.share.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(m.share.value().Accepted, c.accepted);
    EXPECT_EQ(m.share.value().Block, c.block);
    EXPECT_EQ(m.share.value().Status, c.status);
  }
}

// "result" is read as both records in one pass, each with its own first refusal: a refusal of
// one reading neither stops nor refuses the other.
TEST(Message, EachReadingOfResultKeepsItsOwnFirstRefusal) {
  struct Case {
    std::string raw;
    std::string login;  // the login reading's refusal, or the job id it read
    std::string share;  // the share reading's refusal, or "accepted"/"refused"
  };
  const std::vector<Case> cases = {
      {R"({"accepted":1,"job":{"job_id":"a"},"accepted":true})", "a",
       "cannot read a JSON number into ShareResult field \"accepted\""},
      {R"({"job":"j","accepted":true,"job":{"job_id":"a"}})",
       "cannot read a JSON string into LoginResult field \"job\"", "accepted"},
      {R"({"job":{"height":"1"},"status":5,"block":"x"})",
       "cannot read a JSON string into Job field \"height\"",
       "cannot read a JSON number into ShareResult field \"status\""},
      {R"({"JOB":{"job_id":"b"},"Accepted":false})", "b", "refused"},
      {"7", "cannot read a JSON number as LoginResult", "cannot read a JSON number as ShareResult"},
      {R"(["job"])", "cannot read a JSON array as LoginResult",
       "cannot read a JSON array as ShareResult"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = tarnwick::records::readMessage("{\"result\":" + c.raw + "}");
    ASSERT_TRUE(r.ok()) << r.error().message();
    const Message& m = r.value();
    EXPECT_EQ(m.login.ok() ? m.login.value().job.value_or(tarnwick::records::Job{}).JobID
                           : m.login.error().message(),
              c.login);
    EXPECT_EQ(m.share.ok() ? (m.share.value().Accepted ? "accepted" : "refused")
                           : m.share.error().message(),
              c.share);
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
    auto r = tarnwick::records::readJobBody(c.body);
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
      // A null after a value leaves it standing.
      {R"({"accepted":true,"accepted":null,"block":true,"block":null,"error":"e","error":null})",
       true, true, "e", true},
      // Invalid JSON inside the first value: nothing is read.
      {R"({"accepted":true,"x":[1,]})", false, false, "", false},
      {"null", false, false, "", true},
      {"<html><body>500 Internal Server Error</body></html>", false, false, "", false},
      {"", false, false, "", false},
      {R"({"accepted":true)", false, false, "", false},
      {R"([{"accepted":true}])", false, false, "", false},
      {R"("accepted")", false, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    tarnwick::records::SubmitReply r = tarnwick::records::readSubmitReplyLenient(c.body);
    EXPECT_EQ(r.Accepted, c.accepted);
    EXPECT_EQ(r.Block, c.block);
    EXPECT_EQ(r.Error, c.error);
    auto strict = tarnwick::records::readSubmitReply(c.body);
    EXPECT_EQ(strict.ok(), c.strictOk);
    if (strict.ok()) {
      EXPECT_EQ(strict.value().Accepted, c.accepted);
      EXPECT_EQ(strict.value().Error, c.error);
    }
  }
}

TEST(HttpBodies, WhatAReplySaidInsteadOfAJob) {
  struct Case {
    std::string body;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {R"({"error":"maintenance"})", "maintenance"},
      {R"({"ERROR":"a\u0007b"} and then text)", "a\ab"},
      {R"({"error":{"code":-1,"message":"busy"},"job_id":"J"})", "busy"},
      {R"({"error":"a","error":null,"error":5,"error":{"code":1}})", "a"},
      {R"({"error":""})", ""},
      {R"({"error":{"message":7}})", std::nullopt},
      {R"({"error":["x"]})", std::nullopt},
      {R"({"job_id":"J"})", std::nullopt},
      {"null", std::nullopt},
      {R"(["error","x"])", std::nullopt},
      {R"({"error":"x","y":[1,]})", std::nullopt},  // invalid JSON in the value
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(tarnwick::records::readReplyError(c.body), c.error);
  }
}

TEST(Requests, WrittenByteForByte) {
  EXPECT_EQ(tarnwick::records::writeRequest(1, "login", {"U", "W", "tarnwick/0.3.0"}),
            R"({"id":1,"jsonrpc":"2.0","method":"login","params":["U","W","tarnwick/0.3.0"]})");
  EXPECT_EQ(tarnwick::records::writeRequest(2, "submit", {"J", "42"}),
            R"({"id":2,"jsonrpc":"2.0","method":"submit","params":["J","42"]})");
  EXPECT_EQ(tarnwick::records::writeRequest(18446744073709551615u, "keepalived", {}),
            R"({"id":18446744073709551615,"jsonrpc":"2.0","method":"keepalived","params":[]})");
  // Texts carry the writing escapes.
  EXPECT_EQ(
      tarnwick::records::writeRequest(3, "login", {"a\"b\\c\n\t\x01<&>", "\xE2\x80\xA8x\xFF"}),
      R"({"id":3,"jsonrpc":"2.0","method":"login","params":["a\"b\\c\n\t\u0001\u003c\u0026\u003e","\u2028x\ufffd"]})");
  EXPECT_EQ(tarnwick::records::writeSubmitBody("J", "U", "42", "W"),
            R"({"job_id":"J","login":"U","nonce":"42","worker":"W"})");
  EXPECT_EQ(
      tarnwick::records::writeSubmitBody("j<1>", "u\"", "18446744073709551615", ""),
      R"({"job_id":"j\u003c1\u003e","login":"u\"","nonce":"18446744073709551615","worker":""})");
}

// The pool side: a request line and an HTTP share body.
TEST(PoolSide, RequestsAndSubmitBodies) {
  auto q = tarnwick::records::readRequest(
      tarnwick::records::writeRequest(7, "login", {"U", "W\n", "tarnwick/0.3.0"}) + "\r\n");
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(q.value().ID, "7");
  EXPECT_EQ(q.value().Method, "login");
  EXPECT_EQ(q.value().Params, (std::vector<std::string>{"U", "W\n", "tarnwick/0.3.0"}));
  auto raw =
      tarnwick::records::readRequest(R"({"ID": {"a" : [1]} ,"Method":"submit","params":null})");
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  EXPECT_EQ(raw.value().ID, R"({"a" : [1]})");
  EXPECT_TRUE(raw.value().Params.empty());
  auto noID = tarnwick::records::readRequest(R"({"method":"keepalived","params":[]})");
  ASSERT_TRUE(noID.ok());
  EXPECT_EQ(noID.value().ID, "");
  for (std::string bad : {R"({"params":["a",1]})", R"({"params":"a"})", R"({"method":1})", "[]",
                          R"({"id":1} {})", R"({"id":[1,]})", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tarnwick::records::readRequest(bad).ok());
  }

  auto b = tarnwick::records::readSubmitBody(
      tarnwick::records::writeSubmitBody("J<1>", "U", "42", "W") + " trailing");
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b.value().JobID, "J<1>");
  EXPECT_EQ(b.value().Login, "U");
  EXPECT_EQ(b.value().Nonce, "42");
  EXPECT_EQ(b.value().Worker, "W");
  for (std::string bad : {R"({"nonce":42})", R"(["J"])", R"({"job_id":"J")", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tarnwick::records::readSubmitBody(bad).ok());
  }
}

}  // namespace
