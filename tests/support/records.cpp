#include "support/records.h"

#include <utility>

#include "json/fields.h"
#include "json/reader.h"

namespace tarnwick::records {

tarnwick::errors::Result<Job> ReadJob(std::string_view text) {
  tarnwick::json::Reader r(text);
  tarnwick::errors::Result<Job> job = ReadJob(r);
  r.end();
  if (!r.ok()) return tarnwick::errors::Error("job: " + r.error());
  return job;
}

tarnwick::errors::Result<SubmitReply> ReadSubmitReply(std::string_view body) {
  namespace json = tarnwick::json;
  constexpr json::Field<SubmitReply> kFields[] = {
      {"accepted", json::ReadInto<&SubmitReply::Accepted>},
      {"block", json::ReadInto<&SubmitReply::Block>},
      {"error", json::ReadInto<&SubmitReply::Error>},
  };
  json::Reader r(body);
  SubmitReply rep;
  json::Refusal why = json::ReadRecord(r, json::MakeRecord("SubmitReply", kFields), rep);
  if (!r.ok()) return tarnwick::errors::Error("SubmitReply: " + r.error());
  if (why) return tarnwick::errors::Error(std::move(*why));
  return rep;
}

}  // namespace tarnwick::records
