#include "pow/job.h"

#include "json/json.h"

namespace tarnwick::pow {

namespace {

constexpr std::string_view kJobKeys[] = {"job_id",       "height",       "header",
                                         "share_target", "block_target", "share_diff"};

errors::Error typeError(std::string_view key, json::Value v) {
  return errors::Error("cannot read a JSON " + std::string(json::KindName(v.kind())) +
                       " into Job field \"" + std::string(key) + "\"");
}

}  // namespace

errors::Result<Job> ReadJob(std::string_view text) {
  std::string why;
  auto doc = json::Parse(text, &why);
  if (!doc) return errors::Error("job: " + why);
  json::Value root = doc->root();
  Job job;
  if (root.isNull()) return job;
  if (root.kind() != json::Kind::Object) {
    return errors::Error("cannot read a JSON " + std::string(json::KindName(root.kind())) +
                         " as a Job");
  }
  for (const json::Member& m : root.members()) {
    int f = json::MatchField(m.key, kJobKeys);
    if (f < 0) continue;
    json::Value v = m.value();
    std::string_view key = kJobKeys[f];
    // A null empties the field, as an absent key leaves it; the raw header keeps "null".
    switch (f) {
      case 0: case 3: case 4: {
        std::string& dst = f == 0 ? job.JobID : f == 3 ? job.ShareTarget : job.BlockTarget;
        if (v.isNull()) {
          dst.clear();
        } else if (v.kind() == json::Kind::String) {
          dst.assign(v.str());
        } else {
          return typeError(key, v);
        }
        break;
      }
      case 1: case 5: {
        uint64_t& dst = f == 1 ? job.Height : job.ShareDiff;
        if (v.isNull()) {
          dst = 0;
        } else if (auto u = json::AsUint64(v)) {
          dst = *u;
        } else {
          return v.kind() == json::Kind::Number
                     ? errors::Error("Job field \"" + std::string(key) +
                                     "\" is not an integer from 0 to 18446744073709551615")
                     : typeError(key, v);
        }
        break;
      }
      case 2:
        job.Header.assign(v.raw());
        break;
    }
  }
  return job;
}

std::string WriteJob(const Job& job) {
  json::Writer w;
  w.BeginObject();
  w.Key("job_id").String(job.JobID);
  w.Key("height").Uint(job.Height);
  if (!job.Header.empty()) w.Key("header").Raw(job.Header);
  w.Key("share_target").String(job.ShareTarget);
  w.Key("block_target").String(job.BlockTarget);
  w.Key("share_diff").Uint(job.ShareDiff);
  w.EndObject();
  return w.take();
}

std::optional<mpz_class> ParseBig(std::string_view text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  std::string_view digits = text.substr(i);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Checked above: only digits reach GMP, which would otherwise skip white space.
  mpz_class v(std::string(digits), 10);
  if (neg) v = -v;
  return v;
}

}  // namespace tarnwick::pow
