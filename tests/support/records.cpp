#include "support/records.h"

#include <utility>

#include "json/fields.h"
#include "json/reader.h"

namespace tarnwick::records {

tarnwick::errors::Result<Job> ReadJob(std::string_view text) {
  tarnwick::json::Reader r(text);
  tarnwick::errors::Result<Job> job = readJob(r);
  r.end();
  if (!r.ok()) return tarnwick::errors::Error("job: " + r.error());
  return job;
}

tarnwick::errors::Result<SubmitReply> readSubmitReply(std::string_view body) {
  constexpr std::string_view keys[] = {"accepted", "block", "error"};
  tarnwick::json::Reader r(body);
  SubmitReply rep;
  tarnwick::json::Refusal why = tarnwick::json::ReadRecord(r, "SubmitReply", keys, [&](int f) {
    return f == 0   ? tarnwick::json::ReadBool(r, rep.Accepted, "SubmitReply", "accepted")
           : f == 1 ? tarnwick::json::ReadBool(r, rep.Block, "SubmitReply", "block")
                    : tarnwick::json::ReadText(r, rep.Error, "SubmitReply", "error");
  });
  if (!r.ok()) return tarnwick::errors::Error("SubmitReply: " + r.error());
  if (why) return tarnwick::errors::Error(std::move(*why));
  return rep;
}

}  // namespace tarnwick::records
