#include "support/records.h"

#include <utility>

#include "json/fields.h"
#include "json/reader.h"

namespace tarnwick::records {

errors::Result<Job> ReadJob(std::string_view text) {
  json::Reader r(text);
  errors::Result<Job> job = readJob(r);
  r.end();
  if (!r.ok()) return errors::Error("job: " + r.error());
  return job;
}

errors::Result<SubmitReply> readSubmitReply(std::string_view body) {
  constexpr std::string_view keys[] = {"accepted", "block", "error"};
  json::Reader r(body);
  SubmitReply rep;
  json::Refusal why = json::ReadRecord(r, "SubmitReply", keys, [&](int f) {
    return f == 0   ? json::ReadBool(r, rep.Accepted, "SubmitReply", "accepted")
           : f == 1 ? json::ReadBool(r, rep.Block, "SubmitReply", "block")
                    : json::ReadText(r, rep.Error, "SubmitReply", "error");
  });
  if (!r.ok()) return errors::Error("SubmitReply: " + r.error());
  if (why) return errors::Error(std::move(*why));
  return rep;
}

}  // namespace tarnwick::records
