#include "records/records.h"

#include <utility>

#include "json/fields.h"
#include "json/json.h"

namespace tarnwick::records {

namespace {

// A refusal of the field readers as an error.
errors::MaybeError failed(json::Refusal why) {
  if (!why) return std::nullopt;
  return errors::Error(std::move(*why));
}

// A record's reading keeps its first refusal; the rest of its value is still read, so that
// invalid JSON anywhere in the text wins over a refusal.
template <class T>
errors::Result<T> outcome(const json::Reader& r, std::string_view what, errors::MaybeError& err,
                          T&& value) {
  if (!r.ok()) return errors::Error(std::string(what) + ": " + r.error());
  if (err) return std::move(*err);
  return std::forward<T>(value);
}

constexpr std::string_view kJobKeys[] = {"job_id",       "height",       "header",
                                         "share_target", "block_target", "share_diff"};

}  // namespace

errors::Result<Job> readJob(json::Reader& r) {
  Job job;
  json::Fields fields(r, "a Job");
  errors::MaybeError err = failed(fields.refusal());
  int f;
  while (fields.next(kJobKeys, f)) {
    if (err) {
      r.skip();
      continue;
    }
    switch (f) {
      case 0: err = failed(json::ReadText(r, job.JobID, "Job", "job_id")); break;
      case 1: err = failed(json::ReadUint64(r, job.Height, "Job", "height")); break;
      case 2: {
        // The header keeps whatever stands under its key, null included: the last one counts.
        errors::Result<pow::Header> h = pow::ReadHeader(r);
        if (h.ok()) {
          job.header = std::move(h).value();
          job.headerError.reset();
        } else {
          job.header = pow::Header{};
          job.headerError = h.error();
        }
        break;
      }
      case 3: err = failed(json::ReadText(r, job.ShareTarget, "Job", "share_target")); break;
      case 4: err = failed(json::ReadText(r, job.BlockTarget, "Job", "block_target")); break;
      case 5: err = failed(json::ReadUint64(r, job.ShareDiff, "Job", "share_diff")); break;
    }
  }
  if (r.ok() && !err) {
    job.shareTarget = pow::ParseBig(job.ShareTarget);
    job.blockTarget = pow::ParseBig(job.BlockTarget);
  }
  return outcome(r, "job", err, std::move(job));
}

errors::Result<Job> ReadJob(std::string_view text) {
  json::Reader r(text);
  errors::Result<Job> job = readJob(r);
  r.end();
  if (!r.ok()) return errors::Error("job: " + r.error());
  return job;
}

errors::Result<Job> readJobBody(std::string_view body) {
  json::Reader r(body);
  return readJob(r);
}

namespace {

constexpr std::string_view kRPCErrKeys[] = {"code", "message"};

// "error": an RPCErr object; a null leaves dst as it stands.
errors::MaybeError readError(json::Reader& r, std::optional<RPCErr>& dst) {
  json::Refusal why;
  if (!json::Expect(r, json::Kind::Object, "PoolMessage", "error", why)) return failed(why);
  RPCErr e;
  json::Fields fields(r, "RPCErr");
  errors::MaybeError err;
  int f;
  while (fields.next(kRPCErrKeys, f)) {
    if (err) {
      r.skip();
    } else if (f == 0) {
      err = failed(json::ReadInt64(r, e.Code, "RPCErr", "code"));
    } else {
      err = failed(json::ReadText(r, e.Message, "RPCErr", "message"));
    }
  }
  if (!err && r.ok()) dst = std::move(e);
  return err;
}

// One table for both readings of "result": their keys differ also without regard to letter
// case, so each member belongs to one of them at most.
constexpr std::string_view kResultKeys[] = {"job", "accepted", "block", "status"};

// "result" read as a LoginResult and as a ShareResult in the same pass.
void readResult(json::Reader& r, Message& m) {
  auto kind = r.peek();
  if (!kind) return;
  if (*kind != json::Kind::Object && *kind != json::Kind::Null) {
    r.skip();
    m.login = errors::Error(json::NotRecordError("LoginResult", *kind));
    m.share = errors::Error(json::NotRecordError("ShareResult", *kind));
    return;
  }
  LoginResult login;
  ShareResult share;
  errors::MaybeError loginErr, shareErr;
  json::Fields fields(r, "LoginResult");
  int f;
  while (fields.next(kResultKeys, f)) {
    errors::MaybeError& err = f == 0 ? loginErr : shareErr;
    if (err) {
      r.skip();
      continue;
    }
    switch (f) {
      case 0: {
        json::Refusal why;
        if (!json::Expect(r, json::Kind::Object, "LoginResult", "job", why)) {
          err = failed(why);
          break;
        }
        errors::Result<Job> job = readJob(r);
        if (job.ok()) login.job = std::move(job).value(); else err = job.error();
        break;
      }
      case 1: err = failed(json::ReadBool(r, share.Accepted, "ShareResult", "accepted")); break;
      case 2: err = failed(json::ReadBool(r, share.Block, "ShareResult", "block")); break;
      case 3: err = failed(json::ReadText(r, share.Status, "ShareResult", "status")); break;
    }
  }
  m.login = outcome(r, "LoginResult", loginErr, std::move(login));
  m.share = outcome(r, "ShareResult", shareErr, std::move(share));
}

constexpr std::string_view kMessageKeys[] = {"id", "method", "params", "result", "error"};

}  // namespace

errors::Result<Message> readMessage(std::string_view line) {
  json::Reader r(line);
  Message m;
  json::Fields fields(r, "PoolMessage");
  errors::MaybeError err = failed(fields.refusal());
  int f;
  while (fields.next(kMessageKeys, f)) {
    if (err) {
      r.skip();
      continue;
    }
    switch (f) {
      case 0: r.skip(); break;  // replies are not matched to requests
      case 1: err = failed(json::ReadText(r, m.Method, "PoolMessage", "method")); break;
      case 2: m.params = readJob(r); break;
      case 3: readResult(r, m); break;
      case 4: err = readError(r, m.Error); break;
    }
  }
  r.end();
  return outcome(r, "PoolMessage", err, std::move(m));
}

namespace {

constexpr std::string_view kSubmitReplyKeys[] = {"accepted", "block", "error"};

// With lenient set a wrongly typed value is passed over instead of failing the record.
errors::Result<SubmitReply> submitReply(std::string_view body, bool lenient) {
  json::Reader r(body);
  SubmitReply rep;
  json::Fields fields(r, "SubmitReply");
  errors::MaybeError err = failed(fields.refusal());
  int f;
  while (fields.next(kSubmitReplyKeys, f)) {
    if (err && !lenient) {
      r.skip();
      continue;
    }
    json::Refusal why = f == 0   ? json::ReadBool(r, rep.Accepted, "SubmitReply", "accepted")
                        : f == 1 ? json::ReadBool(r, rep.Block, "SubmitReply", "block")
                                 : json::ReadText(r, rep.Error, "SubmitReply", "error");
    if (why && !err) err = failed(std::move(why));
  }
  if (lenient && r.ok()) return rep;
  return outcome(r, "SubmitReply", err, std::move(rep));
}

}  // namespace

errors::Result<SubmitReply> readSubmitReply(std::string_view body) {
  return submitReply(body, false);
}

SubmitReply readSubmitReplyLenient(std::string_view body) {
  auto rep = submitReply(body, true);
  return rep.ok() ? std::move(rep).value() : SubmitReply{};
}

std::string writeRequest(uint64_t id, std::string_view method,
                         const std::vector<std::string_view>& params) {
  json::Writer w;
  w.BeginObject().Key("id").Uint(id).Key("jsonrpc").String("2.0").Key("method").String(method);
  w.Key("params").BeginArray();
  for (std::string_view p : params) w.String(p);
  w.EndArray().EndObject();
  return w.take();
}

std::string WriteJob(const JobText& job) {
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

std::string writeSubmitBody(std::string_view jobID, std::string_view login,
                            std::string_view nonce, std::string_view worker) {
  json::Writer w;
  w.BeginObject()
      .Key("job_id").String(jobID)
      .Key("login").String(login)
      .Key("nonce").String(nonce)
      .Key("worker").String(worker)
      .EndObject();
  return w.take();
}

namespace {

constexpr std::string_view kRequestKeys[] = {"id", "method", "params"};

// "params": an array of strings; a null leaves dst as it stands.
errors::MaybeError readParams(json::Reader& r, std::vector<std::string>& dst) {
  json::Refusal why;
  if (!json::Expect(r, json::Kind::Array, "Request", "params", why)) return failed(why);
  std::vector<std::string> params;
  errors::MaybeError err;
  r.beginArray();
  while (r.nextElement()) {
    auto k = r.peek();
    if (!k) break;
    if (err || *k != json::Kind::String) {
      if (!err) err = failed(json::TypeError("Request", "params", *k));
      r.skip();
      continue;
    }
    params.emplace_back();
    r.string(params.back());
  }
  if (!err && r.ok()) dst = std::move(params);
  return err;
}

}  // namespace

errors::Result<Request> readRequest(std::string_view line) {
  json::Reader r(line);
  Request q;
  json::Fields fields(r, "Request");
  errors::MaybeError err = failed(fields.refusal());
  int f;
  while (fields.next(kRequestKeys, f)) {
    if (err) {
      r.skip();
      continue;
    }
    switch (f) {
      case 0: {
        size_t b = r.valueOffset();
        if (r.skip()) q.ID.assign(line.substr(b, r.offset() - b));
        break;
      }
      case 1: err = failed(json::ReadText(r, q.Method, "Request", "method")); break;
      case 2: err = readParams(r, q.Params); break;
    }
  }
  r.end();
  return outcome(r, "Request", err, std::move(q));
}

namespace {

constexpr std::string_view kSubmitBodyKeys[] = {"job_id", "login", "nonce", "worker"};

}  // namespace

errors::Result<SubmitBody> readSubmitBody(std::string_view body) {
  json::Reader r(body);
  SubmitBody b;
  json::Fields fields(r, "SubmitBody");
  errors::MaybeError err = failed(fields.refusal());
  std::string* dst[] = {&b.JobID, &b.Login, &b.Nonce, &b.Worker};
  int f;
  while (fields.next(kSubmitBodyKeys, f)) {
    if (err) {
      r.skip();
      continue;
    }
    err = failed(json::ReadText(r, *dst[f], "SubmitBody", kSubmitBodyKeys[f]));
  }
  return outcome(r, "SubmitBody", err, std::move(b));
}

}  // namespace tarnwick::records
