/*
 * Checks the JSON records exchanged between miner and pool, over a line-based session and over
 * HTTP. ReadMessage reads one line into an envelope whose params and result are results of their
 * own, so a bad member does not lose the line. HTTP bodies are read by their first value only and
 * may carry trailing text, which a session line may not. The writers are compared byte for byte,
 * and the pool-side readers are fed with what the writers produce.
 */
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
  // Error pairs the code with the message. An empty optional means that no error object was read,
  // which differs from an empty object, read as code 0 and no message.
  struct Case {
    std::string Line;
    std::string Method;
    std::optional<std::pair<int64_t, std::string>> Error;
  };
  // The code takes the full signed 64-bit range, and -0 is accepted here although a job's height
  // refuses it. In that row the later "CODE":7 then wins, since keys match without regard to
  // letter case. Line endings and outer blanks are ignored, and a bare null reads as an empty
  // message.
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
    SCOPED_TRACE(c.Line);
    auto r = tarnwick::records::ReadMessage(c.Line);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const Message& m = r.value();
    EXPECT_EQ(m.Method, c.Method);
    // Both must agree on presence before the next lines dereference the two optionals.
    ASSERT_EQ(m.Error.has_value(), c.Error.has_value());
    if (c.Error) {
      EXPECT_EQ(m.Error->Code, c.Error->first);
      EXPECT_EQ(m.Error->Message, c.Error->second);
    }
  }
}

TEST(Message, RefusedLines) {
  // Either the line is not one complete JSON value, or it is no object, or its method is no
  // string. A blank line is refused too, though a null line is accepted. The rows with a broken
  // "id", "params", "result" or "error" show that members are checked as JSON even where a wrong
  // type would be tolerated.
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
    EXPECT_FALSE(tarnwick::records::ReadMessage(c).ok());
  }
}

// An "error" that is not null, false or an RPCErr object does not make the line unreadable: it
// is kept as its text (a string's characters, else its JSON text as received), and the last
// "error" that says anything counts.
TEST(Message, AnErrorOfAnotherShapeIsKeptAsItsText) {
  // Other is the text kept for an error that is no RPCErr. No row expects both it and Error, as a
  // later error of one kind replaces an earlier one of the other kind.
  struct Case {
    std::string Line;
    std::optional<std::string> Other;
    std::optional<std::pair<int64_t, std::string>> Error;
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
    SCOPED_TRACE(c.Line);
    auto r = tarnwick::records::ReadMessage(c.Line);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const Message& m = r.value();
    // Comparing the optionals also tells an empty error string, which is kept, from no error text
    // at all.
    EXPECT_EQ(m.OtherError, c.Other);
    ASSERT_EQ(m.Error.has_value(), c.Error.has_value());
    if (c.Error) {
      EXPECT_EQ(m.Error->Code, c.Error->first);
      EXPECT_EQ(m.Error->Message, c.Error->second);
    }
  }
  // The rest of the line is read as ever.
  auto r = tarnwick::records::ReadMessage(R"({"error":false,"result":{"accepted":true}})");
  ASSERT_TRUE(r.ok());
  // An error of false leaves the result beside it readable as a share reply.
  ASSERT_TRUE(r.value().Share.ok());
  EXPECT_TRUE(r.value().Share.value().Accepted);
}

TEST(Message, ParamsAsAJob) {
  // Uses EXPECT because ASSERT returns without a value and so cannot stand in a lambda that
  // returns a Message. On failure an empty Message goes back, and the checks that follow report on
  // it.
  auto read = [](const std::string& line) {
    auto r = tarnwick::records::ReadMessage(line);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r).value() : Message{};
  };
  Message m = read(R"({"method":"job","params":{"job_id":"j","height":5,"share_target":"9"}})");
  ASSERT_TRUE(m.Params.ok());
  EXPECT_EQ(m.Params.value().JobID, "j");
  EXPECT_EQ(m.Params.value().Height, 5u);
  // Null params: an empty Job; absent or wrongly typed params: no Job.
  Message null = read(R"({"method":"job","params":null})");
  ASSERT_TRUE(null.Params.ok());
  EXPECT_EQ(null.Params.value().JobID, "");
  // The empty job from a null has no header, and that is recorded as a header error rather than as
  // a refusal of params.
  EXPECT_TRUE(null.Params.value().HeaderError);
  EXPECT_FALSE(read(R"({"method":"job"})").Params.ok());
  EXPECT_FALSE(read(R"({"method":"job","params":[]})").Params.ok());
  EXPECT_FALSE(read(R"({"method":"job","params":{"share_target":5}})").Params.ok());
  // The last params counts.
  Message last = read(R"({"params":{"job_id":5},"params":{"job_id":"b"}})");
  ASSERT_TRUE(last.Params.ok());
  // The later params replaces the refusal left by the first one. Inside a single job it is
  // otherwise: there a wrongly typed field fails the record even if a good duplicate follows.
  EXPECT_EQ(last.Params.value().JobID, "b");
}

TEST(Message, ResultAsLoginAndShare) {
  // Wraps the raw value as the only member of a line, so each check below depends on the result
  // alone. As above, EXPECT is used because the lambda returns a value.
  auto result = [](const std::string& raw) {
    auto r = tarnwick::records::ReadMessage("{\"result\":" + raw + "}");
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r).value() : Message{};
  };
  Message login = result(
      R"({"id":"w","job":{"job_id":"j","height":5,"header":{"Height" : 1},"share_target":"9"},"status":"OK"})");
  ASSERT_TRUE(login.Login.ok()) << login.Login.error().message();
  // The optional must be filled before the arrows below reach into it.
  ASSERT_TRUE(login.Login.value().Job.has_value());
  EXPECT_EQ(login.Login.value().Job->JobID, "j");
  EXPECT_EQ(login.Login.value().Job->Height, 5u);
  EXPECT_EQ(login.Login.value().Job->Header.Height, 1u);
  EXPECT_EQ(login.Login.value().Job->ShareTarget, "9");
  // The same object also reads as a share reply, because keys that reading does not know, such as
  // "job", are passed over.
  EXPECT_TRUE(login.Share.ok());

  // Results without a job: the login reading succeeds and its Job stays empty. A caller therefore
  // has to test both ok() and the optional.
  for (std::string ok :
       {R"({"job":null})", "{}", "null", R"({"status":"OK"})", R"({"JOB":null})"}) {
    SCOPED_TRACE(ok);
    Message m = result(ok);
    ASSERT_TRUE(m.Login.ok()) << m.Login.error().message();
    EXPECT_FALSE(m.Login.value().Job.has_value());
  }
  // A null job after a real one leaves the real one standing, the same rule as for plain fields.
  Message kept = result(R"({"job":{"job_id":"a"},"job":null})");
  ASSERT_TRUE(kept.Login.ok() && kept.Login.value().Job);
  EXPECT_EQ(kept.Login.value().Job->JobID, "a");
  // A job of the wrong type, a job with a bad field, and a result that is no object each refuse
  // the login reading, while the line itself stays readable.
  for (std::string bad : {R"({"job":"j"})", R"({"job":[]})", R"({"job":{"height":"1"}})", "true"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(result(bad).Login.ok());
  }
  auto absent = tarnwick::records::ReadMessage("{}");
  ASSERT_TRUE(absent.ok());
  // With no result member, both readings are refusals. A null result differs: it gives an empty
  // login and an empty share reply.
  EXPECT_FALSE(absent.value().Login.ok());
  EXPECT_FALSE(absent.value().Share.ok());

  // Ok tells whether the share reading succeeds; the other columns are compared only when it does.
  struct ShareCase {
    std::string Raw;
    bool Ok, Accepted, Block;
    std::string Status;
  };
  // Only JSON true and false count as flags: "true" in quotes and the number 1 are refused. A
  // missing or null flag reads as false, so a status alone, such as KEEPALIVED, is a valid reply
  // that is not accepted.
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
    SCOPED_TRACE(c.Raw);
    Message m = result(c.Raw);
    ASSERT_EQ(m.Share.ok(), c.Ok);
    // A refused reading holds no value to compare.
    if (!c.Ok) continue;
    EXPECT_EQ(m.Share.value().Accepted, c.Accepted);
    EXPECT_EQ(m.Share.value().Block, c.Block);
    EXPECT_EQ(m.Share.value().Status, c.Status);
  }
}

// "result" is read as both records in one pass, each with its own first refusal: a refusal of
// one reading neither stops nor refuses the other.
TEST(Message, EachReadingOfResultKeepsItsOwnFirstRefusal) {
  struct Case {
    std::string Raw;
    std::string Login;  // the login reading's refusal, or the job id it read
    std::string Share;  // the share reading's refusal, or "accepted"/"refused"
  };
  // In the first row, "accepted":1 refuses the share reading for good, even though a true follows,
  // while the login reading goes on to job "a". In the third row, both "status" and "block" have
  // the wrong type, and the share reading reports "status" because it comes first.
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
    SCOPED_TRACE(c.Raw);
    auto r = tarnwick::records::ReadMessage("{\"result\":" + c.Raw + "}");
    ASSERT_TRUE(r.ok()) << r.error().message();
    const Message& m = r.value();
    // Folds the reading into one string, either the job id or the refusal. A login without a job
    // would give the empty id of a default Job.
    EXPECT_EQ(m.Login.ok() ? m.Login.value().Job.value_or(tarnwick::records::Job{}).JobID
                           : m.Login.error().message(),
              c.Login);
    // Folded in the same way, with the accepted flag turned into a word so that it can share a
    // column with the refusal text.
    EXPECT_EQ(m.Share.ok() ? (m.Share.value().Accepted ? "accepted" : "refused")
                           : m.Share.error().message(),
              c.Share);
  }
}

// ReadJobBody stops after the first JSON value, where ReadJob refuses anything but blanks behind
// it.
TEST(HttpBodies, JobIsTheFirstValue) {
  struct Case {
    std::string Body;
    bool Ok;
    std::string JobID;
  };
  // In the second row two objects follow each other directly and the first one, "b", is taken. The
  // first value must still be complete: an unclosed object is refused, as is a page of HTML. A
  // null body gives an empty job.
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
    SCOPED_TRACE(c.Body);
    auto r = tarnwick::records::ReadJobBody(c.Body);
    ASSERT_EQ(r.ok(), c.Ok);
    if (c.Ok) {
      EXPECT_EQ(r.value().JobID, c.JobID);
    }
  }
}

// Both readers get the same bodies. The lenient one always returns a reply, made of the fields it
// could read; the strict one refuses a body with a wrongly typed field.
TEST(HttpBodies, SubmitReplyLenientAndStrict) {
  // Accepted, Block and Error are what the lenient reader gives; StrictOk tells whether the strict
  // reader succeeds.
  struct Case {
    std::string Body;
    bool Accepted, Block;
    std::string Error;
    bool StrictOk;
  };
  // With "accepted":"yes" the lenient reader passes over that field alone and still takes block
  // and error. With true followed by "x" it keeps the earlier true. Broken JSON inside the value
  // differs: there even the true that was already seen is dropped, and the reply stays empty.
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
    SCOPED_TRACE(c.Body);
    // This call has no failure to test for. An unreadable body shows as a reply with both flags
    // false and no error text, the same as for a null body.
    tarnwick::records::SubmitReply r = tarnwick::records::ReadSubmitReplyLenient(c.Body);
    EXPECT_EQ(r.Accepted, c.Accepted);
    EXPECT_EQ(r.Block, c.Block);
    EXPECT_EQ(r.Error, c.Error);
    auto strict = tarnwick::records::ReadSubmitReply(c.Body);
    EXPECT_EQ(strict.ok(), c.StrictOk);
    // Where the strict reader succeeds, it must agree with the lenient one, so both are held
    // against the same expected values.
    if (strict.ok()) {
      EXPECT_EQ(strict.value().Accepted, c.Accepted);
      EXPECT_EQ(strict.value().Error, c.Error);
    }
  }
}

// ReadReplyError looks for an error text in a reply that should have been a job, and returns an
// empty optional when there is none.
TEST(HttpBodies, WhatAReplySaidInsteadOfAJob) {
  struct Case {
    std::string Body;
    std::optional<std::string> Error;
  };
  // The text is the error string itself, or the "message" of an error object. In the fourth row
  // "a" is followed by a null, a number and an object without a message; none of them carries a
  // text, so "a" stands. Text after the first value is ignored, but broken JSON within it yields
  // nothing, even when a good error came before.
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
    SCOPED_TRACE(c.Body);
    // An empty error string is still an answer and must not compare equal to no error.
    EXPECT_EQ(tarnwick::records::ReadReplyError(c.Body), c.Error);
  }
}

TEST(Requests, WrittenByteForByte) {
  // Comparing the whole text fixes the key order and the absence of blanks. No line ending is part
  // of it, so whoever sends the request has to add one.
  EXPECT_EQ(tarnwick::records::WriteRequest(1, "login", {"U", "W", "tarnwick/0.3.0"}),
            R"({"id":1,"jsonrpc":"2.0","method":"login","params":["U","W","tarnwick/0.3.0"]})");
  // The nonce travels as a quoted string, not as a JSON number.
  EXPECT_EQ(tarnwick::records::WriteRequest(2, "submit", {"J", "42"}),
            R"({"id":2,"jsonrpc":"2.0","method":"submit","params":["J","42"]})");
  // The largest unsigned 64-bit id is written with all its digits, and an empty list still gives
  // "params":[] rather than leaving the key out.
  EXPECT_EQ(tarnwick::records::WriteRequest(18446744073709551615u, "keepalived", {}),
            R"({"id":18446744073709551615,"jsonrpc":"2.0","method":"keepalived","params":[]})");
  // Texts carry the writing escapes.
  EXPECT_EQ(
      tarnwick::records::WriteRequest(3, "login", {"a\"b\\c\n\t\x01<&>", "\xE2\x80\xA8x\xFF"}),
      R"({"id":3,"jsonrpc":"2.0","method":"login","params":["a\"b\\c\n\t\u0001\u003c\u0026\u003e","\u2028x\ufffd"]})");
  // The arguments come as job, login, nonce, worker, but the keys are written in alphabetical
  // order. All four are strings, so swapped arguments would compile and only a comparison like
  // this one shows them.
  EXPECT_EQ(tarnwick::records::WriteSubmitBody("J", "U", "42", "W"),
            R"({"job_id":"J","login":"U","nonce":"42","worker":"W"})");
  EXPECT_EQ(
      tarnwick::records::WriteSubmitBody("j<1>", "u\"", "18446744073709551615", ""),
      R"({"job_id":"j\u003c1\u003e","login":"u\"","nonce":"18446744073709551615","worker":""})");
}

// The pool side: a request line and an HTTP share body.
TEST(PoolSide, RequestsAndSubmitBodies) {
  // Feeds the writer's output straight to the reader, so the two must agree on names and escapes.
  // The line ending is added here and the reader has to tolerate it.
  auto q = tarnwick::records::ReadRequest(
      tarnwick::records::WriteRequest(7, "login", {"U", "W\n", "tarnwick/0.3.0"}) + "\r\n");
  ASSERT_TRUE(q.ok()) << q.error().message();
  // The id is kept as its JSON text, so the number 7 reads as "7".
  EXPECT_EQ(q.value().ID, "7");
  EXPECT_EQ(q.value().Method, "login");
  EXPECT_EQ(q.value().Params, (std::vector<std::string>{"U", "W\n", "tarnwick/0.3.0"}));
  auto raw =
      tarnwick::records::ReadRequest(R"({"ID": {"a" : [1]} ,"Method":"submit","params":null})");
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  // An id may be any JSON value and keeps its bytes, including the blank before the colon, while
  // the blanks around the value are left out.
  EXPECT_EQ(raw.value().ID, R"({"a" : [1]})");
  EXPECT_TRUE(raw.value().Params.empty());
  auto noID = tarnwick::records::ReadRequest(R"({"method":"keepalived","params":[]})");
  ASSERT_TRUE(noID.ok());
  // Empty text marks an absent id. No JSON value has an empty text, so this cannot be mistaken for
  // an id that was sent.
  EXPECT_EQ(noID.value().ID, "");
  // Params must be an array of strings throughout: one number among them refuses the whole
  // request. A second value on the line is refused as well, unlike in the HTTP bodies.
  for (std::string bad : {R"({"params":["a",1]})", R"({"params":"a"})", R"({"method":1})", "[]",
                          R"({"id":1} {})", R"({"id":[1,]})", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tarnwick::records::ReadRequest(bad).ok());
  }

  // The trailing word shows that a share body, like the other HTTP bodies, is read only as far as
  // its first value.
  auto b = tarnwick::records::ReadSubmitBody(
      tarnwick::records::WriteSubmitBody("J<1>", "U", "42", "W") + " trailing");
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b.value().JobID, "J<1>");
  EXPECT_EQ(b.value().Login, "U");
  EXPECT_EQ(b.value().Nonce, "42");
  EXPECT_EQ(b.value().Worker, "W");
  // A nonce given as a number is refused even though it holds the same digits, because every field
  // here is read as text. The other rows are an array, an unclosed object and an empty body.
  for (std::string bad : {R"({"nonce":42})", R"(["J"])", R"({"job_id":"J")", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tarnwick::records::ReadSubmitBody(bad).ok());
  }
}

}  // namespace
