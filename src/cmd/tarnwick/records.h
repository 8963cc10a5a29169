// The JSON records exchanged with the pool: the received line, the reply bodies, and the
// request writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/result.h"
#include "pow/job.h"

namespace tarnwick {

// One line received in the line protocol: a job notification or a reply.
struct PoolMessage {
  std::string ID;                   // "id": raw JSON text, empty when absent
  std::string Method;               // "method"; "job" marks a job notification
  std::string Params;               // "params": raw JSON text, empty when absent
  std::string Result;               // "result": raw JSON text, empty when absent
  std::optional<pow::RPCErr> Error;  // "error"; absent or null: none
};

// The result of the login reply.
struct LoginResult {
  std::optional<pow::Job> Job;  // "job"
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

// Reads a received line: exactly one JSON value with only white space around it.
errors::Result<PoolMessage> readPoolMessage(std::string_view line);
// Read the raw "result" text of a reply; exactly one JSON value with white space around it.
errors::Result<LoginResult> readLoginResult(std::string_view raw);
errors::Result<ShareResult> readShareResult(std::string_view raw);

// Reads the first JSON value of an HTTP reply body as a Job; what follows it is not examined.
errors::Result<pow::Job> readJobBody(std::string_view body);
// Reads the first JSON value of an HTTP body as a SubmitReply, strictly: a wrong type fails.
errors::Result<SubmitReply> readSubmitReply(std::string_view body);
// Reads the first JSON value of an HTTP body as a SubmitReply and never fails: a field whose
// value has the wrong type stays empty while the others are read, and a body that is not
// JSON (or not an object) leaves all three empty.
SubmitReply readSubmitReplyLenient(std::string_view body);

// Writes one request object {"id":..,"jsonrpc":"2.0","method":..,"params":[..]} with every
// param as a JSON string; compact, no line feed.
std::string writeRequest(uint64_t id, std::string_view method,
                         const std::vector<std::string>& params);

// Writes the HTTP share body {"job_id":..,"login":..,"nonce":..,"worker":..}; no line feed.
std::string writeSubmitBody(std::string_view jobID, std::string_view login,
                            std::string_view nonce, std::string_view worker);

}  // namespace tarnwick
