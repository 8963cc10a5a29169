// The decimal target texts of a job, and the job's written form that the bundled test pool
// still builds its job lines with (the miner's job record and its readers are in records/).
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::pow {

// Parses an optionally signed decimal integer of any length ("+7", "-15", "00042").
// Gives nothing for anything else: no white space, separators, prefixes or fractions.
std::optional<mpz_class> ParseBig(std::string_view text);

// A job in its written form: the header as JSON text. Kept for the test pool until it writes
// its jobs with records::WriteJob, which writes the same bytes.
struct Job {
  std::string JobID;
  uint64_t Height = 0;
  std::string Header;  // one JSON value, written as it stands; empty: no "header" key
  std::string ShareTarget;
  std::string BlockTarget;
  uint64_t ShareDiff = 0;
};

// Writes a Job as one compact JSON object (keys job_id, height, header, share_target,
// block_target, share_diff).
std::string WriteJob(const Job& job);

}  // namespace tarnwick::pow
