// Job reading on any bytes: no crash; only a text that is one JSON value (null or an object)
// reads; the header read in place equals ParseHeader of the header's own text (value or
// message); a Job that reads is written and reads back equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "job_oracle.h"
#include "json/json.h"
#include "pow/header.h"
#include "pow/job.h"
#include "records/records.h"
#include "support/json_dom.h"
#include "support/records.h"

namespace {

using fuzzjob::Job;

constexpr std::string_view kJobKeys[] = {"job_id",       "height",       "header",
                                         "share_target", "block_target", "share_diff"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto job = tarnwick::records::ReadJob(text);
  auto doc = tarnwick::json::Parse(text);
  if (!doc) FUZZ_CHECK(!job.ok());
  if (!job.ok()) {
    FUZZ_CHECK(!job.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(doc->root().isNull() || doc->root().kind() == tarnwick::json::Kind::Object);
  const Job& j = job.value();

  auto raw = fuzzjob::MemberText(doc->root(), kJobKeys, 2);
  auto alone = tarnwick::pow::ParseHeader(raw ? *raw : std::string_view());
  FUZZ_CHECK(alone.ok() == !j.HeaderError);
  if (alone.ok()) {
    FUZZ_CHECK(alone.value() == j.Header);
  } else {
    FUZZ_CHECK(alone.error().message() == j.HeaderError->message());
  }
  FUZZ_CHECK((j.ShareTargetValue != nullptr) ==
             (tarnwick::pow::ParseBig(j.ShareTarget) != nullptr));
  FUZZ_CHECK((j.BlockTargetValue != nullptr) ==
             (tarnwick::pow::ParseBig(j.BlockTarget) != nullptr));

  auto back = tarnwick::records::ReadJob(fuzzjob::Written(j));
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(fuzzjob::SameFields(back.value(), j));
  FUZZ_CHECK(!back.value().HeaderError == !j.HeaderError);
  if (!j.HeaderError) FUZZ_CHECK(back.value().Header == j.Header);
  return 0;
}
