#include "records/records.h"

#include <utility>

#include "json/fields.h"
#include "json/json.h"

namespace tarnwick::records {

namespace {

// A record's result (see json::ReadRecord): the reader's failure wins over the record's first
// refusal, which wins over the value read.
template <class T>
errors::Result<T> outcome(const json::Reader& r, std::string_view what, json::Refusal why,
                          T&& value) {
  if (!r.ok()) return errors::Error(std::string(what) + ": " + r.error());
  if (why) return errors::Error(std::move(*why));
  return std::forward<T>(value);
}

constexpr std::string_view kJobKeys[] = {"job_id",       "height",       "header",
                                         "share_target", "block_target", "share_diff"};

}  // namespace

errors::Result<Job> readJob(json::Reader& r) {
  Job job;
  json::Refusal why = json::ReadRecord(r, "a Job", kJobKeys, [&](int f) -> json::Refusal {
    switch (f) {
      case 0: return json::ReadText(r, job.JobID, "Job", "job_id");
      case 1: return json::ReadUint64(r, job.Height, "Job", "height");
      case 2: {
        // The header keeps whatever stands under its key, null included: the last one counts.
        // Its failure is the header's, not the Job's.
        errors::Result<pow::Header> h = pow::ReadHeader(r);
        if (h.ok()) {
          job.header = std::move(h).value();
          job.headerError.reset();
        } else {
          job.header = pow::Header{};
          job.headerError = h.error();
        }
        return std::nullopt;
      }
      case 3: return json::ReadText(r, job.ShareTarget, "Job", "share_target");
      case 4: return json::ReadText(r, job.BlockTarget, "Job", "block_target");
      default: return json::ReadUint64(r, job.ShareDiff, "Job", "share_diff");
    }
  });
  if (r.ok() && !why) {
    job.shareTarget = pow::ParseBig(job.ShareTarget);
    job.blockTarget = pow::ParseBig(job.BlockTarget);
  }
  return outcome(r, "job", std::move(why), std::move(job));
}

errors::MaybeError unusable(const Job& job) {
  if (job.headerError) return errors::Error("bad job header: " + job.headerError->message());
  if (!job.shareTarget || !job.blockTarget) return errors::Error("bad job targets");
  return std::nullopt;
}

errors::Result<Job> readJobBody(std::string_view body) {
  json::Reader r(body);
  return readJob(r);
}

namespace {

constexpr std::string_view kRPCErrKeys[] = {"code", "message"};

// "error": an RPCErr object into m.Error; any other value but null and false into
// m.OtherError (see Message). `line` is the text the reader reads.
void readError(json::Reader& r, std::string_view line, Message& m) {
  auto kind = r.peek();
  if (!kind) return;
  const size_t begin = r.valueOffset();
  std::string text;
  switch (*kind) {
    case json::Kind::Null: r.null(); return;
    case json::Kind::String:
      if (!r.string(text)) return;
      break;
    case json::Kind::Object: {
      RPCErr e;
      json::Refusal why = json::ReadRecord(r, "RPCErr", kRPCErrKeys, [&](int f) {
        return f == 0 ? json::ReadInt64(r, e.Code, "RPCErr", "code")
                      : json::ReadText(r, e.Message, "RPCErr", "message");
      });
      if (!r.ok()) return;
      if (!why) {
        m.Error = std::move(e);
        m.OtherError.reset();
        return;
      }
      text.assign(line.substr(begin, r.offset() - begin));
      break;
    }
    case json::Kind::False: {
      bool b;
      r.boolean(b);  // no error, as a null
      return;
    }
    default:
      if (!r.skip()) return;
      text.assign(line.substr(begin, r.offset() - begin));
      break;
  }
  m.Error.reset();
  m.OtherError = std::move(text);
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
  // Each reading keeps its own first refusal; the walk itself never stops reading.
  json::Refusal loginWhy, shareWhy;
  auto member = [&](int f) -> json::Refusal {
    switch (f) {
      case 0: {
        json::Refusal why;
        if (!json::Expect(r, json::Kind::Object, "LoginResult", "job", why)) return why;
        errors::Result<Job> job = readJob(r);
        if (!job.ok()) return job.error().message();
        login.job = std::move(job).value();
        return std::nullopt;
      }
      case 1: return json::ReadBool(r, share.Accepted, "ShareResult", "accepted");
      case 2: return json::ReadBool(r, share.Block, "ShareResult", "block");
      default: return json::ReadText(r, share.Status, "ShareResult", "status");
    }
  };
  json::ReadRecord(r, "LoginResult", kResultKeys, [&](int f) -> json::Refusal {
    json::Refusal& why = f == 0 ? loginWhy : shareWhy;
    if (why) {
      r.skip();
    } else {
      why = member(f);
    }
    return std::nullopt;
  });
  m.login = outcome(r, "LoginResult", std::move(loginWhy), std::move(login));
  m.share = outcome(r, "ShareResult", std::move(shareWhy), std::move(share));
}

constexpr std::string_view kMessageKeys[] = {"id", "method", "params", "result", "error"};

}  // namespace

errors::Result<Message> readMessage(std::string_view line) {
  json::Reader r(line);
  Message m;
  json::Refusal why = json::ReadRecord(r, "PoolMessage", kMessageKeys, [&](int f) -> json::Refusal {
    switch (f) {
      case 0: r.skip(); break;  // replies are not matched to requests
      case 1: return json::ReadText(r, m.Method, "PoolMessage", "method");
      case 2: m.params = readJob(r); break;
      case 3: readResult(r, m); break;
      default: readError(r, line, m); break;
    }
    return std::nullopt;
  });
  r.end();
  return outcome(r, "PoolMessage", std::move(why), std::move(m));
}

namespace {

constexpr std::string_view kSubmitReplyKeys[] = {"accepted", "block", "error"};

}  // namespace

SubmitReply readSubmitReplyLenient(std::string_view body) {
  json::Reader r(body);
  SubmitReply rep;
  // A wrongly typed value is passed over (its refusal dropped) while the others are read.
  json::ReadRecord(r, "SubmitReply", kSubmitReplyKeys, [&](int f) -> json::Refusal {
    if (f == 0) {
      json::ReadBool(r, rep.Accepted, "SubmitReply", "accepted");
    } else if (f == 1) {
      json::ReadBool(r, rep.Block, "SubmitReply", "block");
    } else {
      json::ReadText(r, rep.Error, "SubmitReply", "error");
    }
    return std::nullopt;
  });
  return r.ok() ? rep : SubmitReply{};
}

namespace {

constexpr std::string_view kReplyErrorKeys[] = {"error"};
constexpr std::string_view kErrorMessageKeys[] = {"message"};

// A text at the reader's position into `dst`; any other value is read past.
void readTextOnly(json::Reader& r, std::optional<std::string>& dst) {
  auto kind = r.peek();
  if (!kind || *kind != json::Kind::String) {
    r.skip();
    return;
  }
  std::string text;
  if (r.string(text)) dst = std::move(text);
}

}  // namespace

std::optional<std::string> readReplyError(std::string_view body) {
  json::Reader r(body);
  std::optional<std::string> text;
  json::ReadRecord(r, "reply", kReplyErrorKeys, [&](int) -> json::Refusal {
    auto kind = r.peek();
    if (kind && *kind == json::Kind::Object) {
      std::optional<std::string> message;
      json::ReadRecord(r, "error", kErrorMessageKeys, [&](int) -> json::Refusal {
        readTextOnly(r, message);
        return std::nullopt;
      });
      if (message) text = std::move(message);
    } else {
      readTextOnly(r, text);
    }
    return std::nullopt;
  });
  if (!r.ok()) return std::nullopt;
  return text;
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

std::string writeSubmitBody(std::string_view jobID, std::string_view login, std::string_view nonce,
                            std::string_view worker) {
  json::Writer w;
  w.BeginObject()
      .Key("job_id")
      .String(jobID)
      .Key("login")
      .String(login)
      .Key("nonce")
      .String(nonce)
      .Key("worker")
      .String(worker)
      .EndObject();
  return w.take();
}

namespace {

constexpr std::string_view kRequestKeys[] = {"id", "method", "params"};

// "params": an array of strings; a null leaves dst as it stands. The first element of another
// kind refuses the array, whose rest is still read.
json::Refusal readParams(json::Reader& r, std::vector<std::string>& dst) {
  json::Refusal why;
  if (!json::Expect(r, json::Kind::Array, "Request", "params", why)) return why;
  std::vector<std::string> params;
  r.beginArray();
  while (r.nextElement()) {
    auto k = r.peek();
    if (!k) break;
    if (why || *k != json::Kind::String) {
      if (!why) why = json::TypeError("Request", "params", *k);
      r.skip();
      continue;
    }
    params.emplace_back();
    r.string(params.back());
  }
  if (!why && r.ok()) dst = std::move(params);
  return why;
}

}  // namespace

errors::Result<Request> readRequest(std::string_view line) {
  json::Reader r(line);
  Request q;
  json::Refusal why = json::ReadRecord(r, "Request", kRequestKeys, [&](int f) -> json::Refusal {
    if (f == 1) return json::ReadText(r, q.Method, "Request", "method");
    if (f == 2) return readParams(r, q.Params);
    size_t b = r.valueOffset();
    if (r.skip()) q.ID.assign(line.substr(b, r.offset() - b));
    return std::nullopt;
  });
  r.end();
  return outcome(r, "Request", std::move(why), std::move(q));
}

namespace {

constexpr std::string_view kSubmitBodyKeys[] = {"job_id", "login", "nonce", "worker"};

}  // namespace

errors::Result<SubmitBody> readSubmitBody(std::string_view body) {
  json::Reader r(body);
  SubmitBody b;
  std::string* dst[] = {&b.JobID, &b.Login, &b.Nonce, &b.Worker};
  json::Refusal why = json::ReadRecord(r, "SubmitBody", kSubmitBodyKeys, [&](int f) {
    return json::ReadText(r, *dst[f], "SubmitBody", kSubmitBodyKeys[f]);
  });
  return outcome(r, "SubmitBody", std::move(why), std::move(b));
}

}  // namespace tarnwick::records
