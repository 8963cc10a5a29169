// The pool's work unit and error object, and the decimal target texts of a job.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/result.h"

namespace tarnwick::pow {

// One unit of work from the pool; never changed once handed on.
struct Job {
  std::string JobID;        // "job_id"
  uint64_t Height = 0;      // "height"
  std::string Header;       // "header": the value's JSON text byte for byte; empty when absent
  std::string ShareTarget;  // "share_target": decimal integer text
  std::string BlockTarget;  // "block_target": decimal integer text
  uint64_t ShareDiff = 0;   // "share_diff"
};

// The error object of a line-protocol reply.
struct RPCErr {
  int64_t Code = 0;     // "code"
  std::string Message;  // "message"
};

// Reads a Job from text holding exactly one JSON value (white space around it allowed).
// A null gives an empty Job; keys match exactly, else without regard to letter case.
errors::Result<Job> ReadJob(std::string_view json);

// Writes a Job as one compact JSON object. An empty Header is left out, any other Header
// text is written as it stands (it must be one JSON value).
std::string WriteJob(const Job& job);

// Parses an optionally signed decimal integer of any length ("+7", "-15", "00042").
// Gives nothing for anything else: no white space, separators, prefixes or fractions.
std::optional<mpz_class> ParseBig(std::string_view text);

}  // namespace tarnwick::pow
