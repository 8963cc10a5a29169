// The pool records on any bytes: a received line read once as a Message, and the HTTP bodies
// (first JSON value) as a Job, a SubmitReply, a share body or the "error" said in place of a
// record. No crash; only valid JSON reads; the params read in the line equal the params read
// from their own text; the strict and the lenient submit readers agree; the "error" read
// equals the document's; requests written from any texts are one line that reads back (by the
// client's Document and by the pool side's readers) to the same texts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "job_oracle.h"
#include "json/json.h"
#include "records/records.h"
#include "support/json_dom.h"
#include "support/records.h"

namespace {

// The text as the reader gives strings back: each byte that begins no valid UTF-8 sequence
// becomes U+FFFD.
std::string sanitized(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = tarnwick::json::ValidUTF8Prefix(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The line read once: only a valid line reads; its "params" is what ReadJob makes of that
// value's own text, and an absent "result" is no record at all.
void checkLine(std::string_view line) {
  auto msg = tarnwick::records::ReadMessage(line);
  if (!msg.ok()) return;
  auto doc = tarnwick::json::Parse(line);
  FUZZ_CHECK(doc);
  const tarnwick::records::Message& m = msg.value();
  constexpr std::string_view kKeys[] = {"id", "method", "params", "result", "error"};
  tarnwick::json::Value root = doc->root();
  auto params = fuzzjob::MemberText(root, kKeys, 2);
  if (!params) {
    FUZZ_CHECK(!m.Params.ok());
  } else {
    auto alone = tarnwick::records::ReadJob(*params);
    FUZZ_CHECK(alone.ok() == m.Params.ok());
    if (alone.ok()) FUZZ_CHECK(fuzzjob::SameJob(alone.value(), m.Params.value()));
  }
  auto result = fuzzjob::MemberText(root, kKeys, 3);
  if (!result) FUZZ_CHECK(!m.Login.ok() && !m.Share.ok());
  if (m.Login.ok() && m.Login.value().Job) {
    // The login's job reads the same on its own.
    const tarnwick::records::Job& j = *m.Login.value().Job;
    tarnwick::records::JobText t{
        j.JobID,       j.Height,      j.HeaderError ? "" : j.Header.ToJSON(),
        j.ShareTarget, j.BlockTarget, j.ShareDiff};
    auto again = tarnwick::records::ReadJob(tarnwick::records::WriteJob(t));
    FUZZ_CHECK(again.ok() && again.value().JobID == j.JobID);
  }
}

// What a reply said in place of a record, by the document: the last "error" member of the
// first value that is a text, or an object whose last text "message" member gives it.
std::optional<std::string> replyErrorOracle(std::string_view body) {
  std::optional<std::string> said;
  auto doc = tarnwick::json::ParseFirst(body);
  if (!doc) return said;
  for (const tarnwick::json::Member& mb : doc->root().members()) {
    if (!tarnwick::json::EqualFoldASCII(mb.key, "error")) continue;
    tarnwick::json::Value v = mb.value();
    if (v.kind() == tarnwick::json::Kind::String) said = std::string(v.str());
    if (v.kind() != tarnwick::json::Kind::Object) continue;
    std::optional<std::string> message;
    for (const tarnwick::json::Member& inner : v.members())
      if (tarnwick::json::EqualFoldASCII(inner.key, "message") &&
          inner.value().kind() == tarnwick::json::Kind::String)
        message = std::string(inner.value().str());
    if (message) said = std::move(message);
  }
  return said;
}

void checkBody(std::string_view body) {
  auto job = tarnwick::records::ReadJobBody(body);
  if (job.ok()) FUZZ_CHECK(tarnwick::json::ParseFirst(body));
  auto strict = tarnwick::records::ReadSubmitReply(body);
  tarnwick::records::SubmitReply lenient = tarnwick::records::ReadSubmitReplyLenient(body);
  if (strict.ok()) {
    FUZZ_CHECK(strict.value().Accepted == lenient.Accepted);
    FUZZ_CHECK(strict.value().Block == lenient.Block);
    FUZZ_CHECK(strict.value().Error == lenient.Error);
  }
  if (!tarnwick::json::ParseFirst(body))
    FUZZ_CHECK(!lenient.Accepted && !lenient.Block && lenient.Error.empty());
  FUZZ_CHECK(tarnwick::records::ReadReplyError(body) == replyErrorOracle(body));
  if (tarnwick::records::ReadSubmitBody(body).ok()) FUZZ_CHECK(tarnwick::json::ParseFirst(body));
  if (tarnwick::records::ReadRequest(body).ok()) FUZZ_CHECK(tarnwick::json::Parse(body));
}

// Requests built from texts cut out of the input: one line, and every text reads back.
void checkWriters(std::string_view input) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (parts.size() < 5) {
    size_t nl = input.find('\x1f', at);
    parts.emplace_back(
        input.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  while (parts.size() < 5) parts.emplace_back();
  std::vector<std::string_view> params(parts.begin() + 1, parts.end());
  std::string req = tarnwick::records::WriteRequest(7, parts[0], params);
  FUZZ_CHECK(req.find('\n') == std::string::npos && req.find('\r') == std::string::npos);
  auto doc = tarnwick::json::Parse(req);
  FUZZ_CHECK(doc);
  std::vector<std::string> got;
  std::string method;
  for (const tarnwick::json::Member& mb : doc->root().members()) {
    if (mb.key == "method") method = mb.value().str();
    if (mb.key == "params")
      for (tarnwick::json::Value v : mb.value().elements()) got.emplace_back(v.str());
  }
  FUZZ_CHECK(method == sanitized(parts[0]));
  FUZZ_CHECK(got.size() == params.size());
  for (size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(got[i] == sanitized(params[i]));
  // The pool side reads the request back the same.
  auto q = tarnwick::records::ReadRequest(req);
  FUZZ_CHECK(q.ok() && q.value().ID == "7" && q.value().Method == method &&
             q.value().Params == got);

  std::string body = tarnwick::records::WriteSubmitBody(parts[0], parts[1], parts[2], parts[3]);
  auto bdoc = tarnwick::json::Parse(body);
  FUZZ_CHECK(bdoc);
  const char* keys[] = {"job_id", "login", "nonce", "worker"};
  size_t k = 0;
  for (const tarnwick::json::Member& mb : bdoc->root().members()) {
    FUZZ_CHECK(k < 4 && mb.key == keys[k]);
    FUZZ_CHECK(mb.value().str() == sanitized(parts[k]));
    ++k;
  }
  FUZZ_CHECK(k == 4);
  auto sb = tarnwick::records::ReadSubmitBody(body);
  FUZZ_CHECK(sb.ok() && sb.value().JobID == sanitized(parts[0]) &&
             sb.value().Login == sanitized(parts[1]) && sb.value().Nonce == sanitized(parts[2]) &&
             sb.value().Worker == sanitized(parts[3]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkLine(text);
  checkBody(text);
  if (size <= 4096) checkWriters(text);
  return 0;
}
