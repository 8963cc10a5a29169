// Job reading on any bytes: no crash; a Job that reads is written and reads back equal, and
// its header text is one JSON value kept byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "json/json.h"
#include "pow/job.h"

namespace {

bool same(const tarnwick::pow::Job& a, const tarnwick::pow::Job& b) {
  return a.JobID == b.JobID && a.Height == b.Height && a.Header == b.Header &&
         a.ShareTarget == b.ShareTarget && a.BlockTarget == b.BlockTarget &&
         a.ShareDiff == b.ShareDiff;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto job = tarnwick::pow::ReadJob(text);
  // Only texts that are one JSON value (a null or an object) can be Jobs.
  auto doc = json::Parse(text);
  if (!doc) FUZZ_CHECK(!job.ok());
  if (!job.ok()) {
    FUZZ_CHECK(!job.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(doc->root().isNull() || doc->root().kind() == json::Kind::Object);
  const tarnwick::pow::Job& j = job.value();
  if (!j.Header.empty()) {
    FUZZ_CHECK(json::Parse(j.Header));
    FUZZ_CHECK(text.find(j.Header) != std::string_view::npos);
  }
  std::string out = tarnwick::pow::WriteJob(j);
  auto back = tarnwick::pow::ReadJob(out);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(same(back.value(), j));
  FUZZ_CHECK(tarnwick::pow::WriteJob(back.value()) == out);
  // The targets go through ParseBig in setJob; any text must be safe there.
  (void)tarnwick::pow::ParseBig(j.ShareTarget);
  (void)tarnwick::pow::ParseBig(j.BlockTarget);
  return 0;
}
