// The pool records on any bytes: a received line as a PoolMessage, the reply results read
// from its raw texts, and the HTTP bodies (first JSON value) as a Job or a SubmitReply. No
// crash; raw texts are whole JSON values; the strict and the lenient submit readers agree;
// requests written from any texts are one line that reads back to the same texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cmd/tarnwick/records.h"
#include "json/json.h"
#include "pow/job.h"

namespace {

// The text as the reader gives strings back: each byte that begins no valid UTF-8 sequence
// becomes U+FFFD.
std::string sanitized(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = json::ValidUTF8Prefix(s.substr(i));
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

void checkLine(std::string_view line) {
  auto msg = tarnwick::readPoolMessage(line);
  if (!msg.ok()) return;
  FUZZ_CHECK(json::Parse(line));
  const tarnwick::PoolMessage& m = msg.value();
  for (const std::string* raw : {&m.ID, &m.Params, &m.Result})
    if (!raw->empty()) FUZZ_CHECK(json::Parse(*raw));
  if (m.Method == "job") (void)tarnwick::pow::ReadJob(m.Params);
  auto login = tarnwick::readLoginResult(m.Result);
  if (login.ok() && login.value().Job) {
    // The login's job reads the same on its own.
    auto again = tarnwick::pow::ReadJob(tarnwick::pow::WriteJob(*login.value().Job));
    FUZZ_CHECK(again.ok() && again.value().JobID == login.value().Job->JobID);
  }
  auto share = tarnwick::readShareResult(m.Result);
  // An absent result is no record at all.
  if (share.ok() || login.ok()) FUZZ_CHECK(!m.Result.empty());
}

void checkBody(std::string_view body) {
  auto job = tarnwick::readJobBody(body);
  if (job.ok()) FUZZ_CHECK(json::ParseFirst(body));
  auto strict = tarnwick::readSubmitReply(body);
  tarnwick::SubmitReply lenient = tarnwick::readSubmitReplyLenient(body);
  if (strict.ok()) {
    FUZZ_CHECK(strict.value().Accepted == lenient.Accepted);
    FUZZ_CHECK(strict.value().Block == lenient.Block);
    FUZZ_CHECK(strict.value().Error == lenient.Error);
  }
  if (!json::ParseFirst(body)) FUZZ_CHECK(!lenient.Accepted && !lenient.Block && lenient.Error.empty());
}

// Requests built from texts cut out of the input: one line, and every text reads back.
void checkWriters(std::string_view input) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (parts.size() < 5) {
    size_t nl = input.find('\x1f', at);
    parts.emplace_back(input.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  while (parts.size() < 5) parts.emplace_back();
  std::vector<std::string> params(parts.begin() + 1, parts.end());
  std::string req = tarnwick::writeRequest(7, parts[0], params);
  FUZZ_CHECK(req.find('\n') == std::string::npos && req.find('\r') == std::string::npos);
  auto doc = json::Parse(req);
  FUZZ_CHECK(doc);
  std::vector<std::string> got;
  std::string method;
  for (const json::Member& mb : doc->root().members()) {
    if (mb.key == "method") method = mb.value().str();
    if (mb.key == "params")
      for (json::Value v : mb.value().elements()) got.emplace_back(v.str());
  }
  FUZZ_CHECK(method == sanitized(parts[0]));
  FUZZ_CHECK(got.size() == params.size());
  for (size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(got[i] == sanitized(params[i]));

  std::string body = tarnwick::writeSubmitBody(parts[0], parts[1], parts[2], parts[3]);
  auto bdoc = json::Parse(body);
  FUZZ_CHECK(bdoc);
  const char* keys[] = {"job_id", "login", "nonce", "worker"};
  size_t k = 0;
  for (const json::Member& mb : bdoc->root().members()) {
    FUZZ_CHECK(k < 4 && mb.key == keys[k]);
    FUZZ_CHECK(mb.value().str() == sanitized(parts[k]));
    ++k;
  }
  FUZZ_CHECK(k == 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkLine(text);
  checkBody(text);
  if (size <= 4096) checkWriters(text);
  return 0;
}
