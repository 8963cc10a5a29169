// What the job-reading fuzz targets compare a read Job with: the JSON text a member holds, the
// job written back as the pool writes it, and equality of read jobs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json.h"
#include "records/records.h"
#include "support/json_dom.h"

namespace fuzzjob {

using tarnwick::records::Job;

// The text of the value that the last member selecting names[want] holds, or nothing.
inline std::optional<std::string_view> MemberText(tarnwick::json::Value obj,
                                                  std::span<const std::string_view> names,
                                                  int want) {
  std::optional<std::string_view> raw;
  for (const tarnwick::json::Member& m : obj.members())
    if (tarnwick::json::MatchField(m.key, names) == want) raw = m.value().raw();
  return raw;
}

// The job as the pool would write it: its texts, and its header when that read.
inline std::string Written(const Job& j) {
  tarnwick::records::JobText t{j.JobID,       j.Height,      j.HeaderError ? "" : j.Header.ToJSON(),
                               j.ShareTarget, j.BlockTarget, j.ShareDiff};
  return tarnwick::records::WriteJob(t);
}

// The fields besides the header.
inline bool SameFields(const Job& a, const Job& b) {
  return a.JobID == b.JobID && a.Height == b.Height && a.ShareTarget == b.ShareTarget &&
         a.BlockTarget == b.BlockTarget && a.ShareDiff == b.ShareDiff;
}

// Every field, the header's value or its error message included.
inline bool SameJob(const Job& a, const Job& b) {
  if (!SameFields(a, b) || !a.HeaderError != !b.HeaderError) return false;
  if (a.HeaderError) return a.HeaderError->message() == b.HeaderError->message();
  return a.Header == b.Header;
}

}  // namespace fuzzjob
