// The JSON records exchanged with the pool, each read in one pass over the received text: the
// job (with its header and targets read into typed values), the line protocol's envelope and
// replies, the HTTP bodies, and the request writers. The pool side's readers serve the bundled
// test pool.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/result.h"
#include "json/reader.h"
#include "pow/header.h"
#include "pow/job.h"

namespace tarnwick::records {

// The error object of a line-protocol reply.
struct RPCErr {
  int64_t Code = 0;     // "code"
  std::string Message;  // "message"
};

// A job as received, with its header and targets read once, with the record. Never changed
// once handed on.
struct Job {
  std::string JobID;        // "job_id"
  uint64_t Height = 0;      // "height"
  std::string ShareTarget;  // "share_target": decimal integer text
  std::string BlockTarget;  // "block_target": decimal integer text
  uint64_t ShareDiff = 0;   // "share_diff"
  // Why "header" could not be read as a header: absent, not an object, a refused field.
  errors::MaybeError HeaderError = errors::Error("header: unexpected end of JSON input");
  pow::Header Header;  // valid when !headerError; its witness as received
  // pow::ParseBig of the target texts; null for a text that is not a decimal integer.
  pow::BigPtr ShareTargetValue, BlockTargetValue;
};

// The one decision whether a job read as a record can be mined: nothing when it can, else why
// not, as the line that refuses it says: "bad job header: ERROR" for a header that could not
// be read, "bad job targets" for a target that could not.
errors::MaybeError Unusable(const Job& job);

// The result of the login reply.
struct LoginResult {
  std::optional<records::Job> Job;  // "job"
};

// The result of a share reply in the line protocol.
struct ShareResult {
  bool Accepted = false;  // "accepted"
  bool Block = false;     // "block"
  std::string Status;     // "status"
};

// The body of the reply to an HTTP share submission.
struct SubmitReply {
  bool Accepted = false;  // "accepted"
  bool Block = false;     // "block"
  std::string Error;      // "error"
};

// One line of the line protocol, read once: the envelope, and its "params" and "result" read
// as the records they may hold. Which of those a line means is the session's choice.
struct Message {
  std::string Method;           // "method"; "job" marks a job notification
  std::optional<RPCErr> Error;  // "error" as an RPCErr; absent, null or false: none
  // "error" of any other kind (a text, a number, true, an array, an object that is no RPCErr):
  // a text's own characters, else the value's JSON text as received. Only a login reply has a
  // use for it (the pool refused the login); the session reads no other line that holds one.
  // The last "error" that is not null or false counts, whichever of the two it fills.
  std::optional<std::string> OtherError;
  errors::Result<Job> Params = errors::Error("absent");  // "params" as a Job; null: an empty Job
  errors::Result<LoginResult> Login = errors::Error("absent");  // "result" as a LoginResult
  errors::Result<ShareResult> Share = errors::Error("absent");  // "result" as a ShareResult
};

// Reads a received line: exactly one JSON value with only white space around it. Fails on
// invalid JSON anywhere in the line and on a "method" that is no text; a "params" or "result"
// that is no such record fails only that member, and an "error" of another shape than RPCErr
// goes to OtherError.
errors::Result<Message> ReadMessage(std::string_view line);

// Reads the Job at a reader's position, whole: a null gives an empty Job. The reader's own
// failure fails the Job too.
errors::Result<Job> ReadJob(json::Reader& r);
// Reads the first JSON value of an HTTP reply body as a Job; what follows it is not examined.
errors::Result<Job> ReadJobBody(std::string_view body);

// Reads the first JSON value of an HTTP body as a SubmitReply and never fails: a field whose
// value has the wrong type keeps what it had while the others are read, and a body whose first
// value is not valid JSON (or not an object) leaves all three empty.
SubmitReply ReadSubmitReplyLenient(std::string_view body);

// What a pool said in place of the record it was asked for: the "error" member of the body's
// first JSON value, as a text or as the "message" text of an error object (the last such
// member counts). Nothing when there is none, or the value is not valid JSON or no object.
std::optional<std::string> ReadReplyError(std::string_view body);

// Writes one request object {"id":..,"jsonrpc":"2.0","method":..,"params":[..]} with every
// param as a JSON string; compact, no line feed.
std::string WriteRequest(uint64_t id, std::string_view method,
                         const std::vector<std::string_view>& params);
// Writes the HTTP share body {"job_id":..,"login":..,"nonce":..,"worker":..}; no line feed.
std::string WriteSubmitBody(std::string_view jobID, std::string_view login, std::string_view nonce,
                            std::string_view worker);

// A job in its written form, as a pool sends it: the header as JSON text.
struct JobText {
  std::string JobID;
  uint64_t Height = 0;
  std::string Header;  // one JSON value, written as it stands; empty: no "header" key
  std::string ShareTarget;
  std::string BlockTarget;
  uint64_t ShareDiff = 0;
};

// Writes a job as one compact JSON object, keys job_id, height, header (left out when empty),
// share_target, block_target, share_diff.
std::string WriteJob(const JobText& job);

// The pool side. A request line {"id":..,"method":..,"params":[strings..]}: exactly one JSON
// value with white space around it.
struct Request {
  std::string ID;                   // "id": the value's JSON text, empty when absent
  std::string Method;               // "method"
  std::vector<std::string> Params;  // "params": an array of strings; null: none
};
errors::Result<Request> ReadRequest(std::string_view line);

// An HTTP share body, read as its first JSON value.
struct SubmitBody {
  std::string JobID, Login, Nonce, Worker;  // "job_id", "login", "nonce", "worker"
};
errors::Result<SubmitBody> ReadSubmitBody(std::string_view body);

}  // namespace tarnwick::records
