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

// The header keeps whatever stands under its key, null included: the last one counts. Its
// failure is the header's, not the Job's.
json::Refusal readHeader(json::Reader& r, Job& job, std::string_view, std::string_view) {
  errors::Result<pow::Header> h = pow::ReadHeader(r);
  if (h.ok()) {
    job.Header = std::move(h).value();
    job.HeaderError.reset();
  } else {
    job.Header = pow::Header{};
    job.HeaderError = h.error();
  }
  return std::nullopt;
}

constexpr json::Field<Job> kJobFields[] = {
    {"job_id", json::ReadInto<&Job::JobID>},
    {"height", json::ReadInto<&Job::Height>},
    {"header", readHeader},
    {"share_target", json::ReadInto<&Job::ShareTarget>},
    {"block_target", json::ReadInto<&Job::BlockTarget>},
    {"share_diff", json::ReadInto<&Job::ShareDiff>},
};
constexpr auto kJob = json::MakeRecord("Job", "a Job", json::NullRecord::Empty, kJobFields);

}  // namespace

errors::Result<Job> ReadJob(json::Reader& r) {
  Job job;
  json::Refusal why = json::ReadRecord(r, kJob, job);
  if (r.ok() && !why) {
    job.ShareTargetValue = pow::ParseBig(job.ShareTarget);
    job.BlockTargetValue = pow::ParseBig(job.BlockTarget);
  }
  return outcome(r, "job", std::move(why), std::move(job));
}

errors::MaybeError Unusable(const Job& job) {
  if (job.HeaderError) return errors::Error("bad job header: " + job.HeaderError->message());
  if (!job.ShareTargetValue || !job.BlockTargetValue) return errors::Error("bad job targets");
  return std::nullopt;
}

errors::Result<Job> ReadJobBody(std::string_view body) {
  json::Reader r(body);
  return ReadJob(r);
}

namespace {

constexpr json::Field<RPCErr> kRPCErrFields[] = {
    {"code", json::ReadInto<&RPCErr::Code>},
    {"message", json::ReadInto<&RPCErr::Message>},
};
constexpr auto kRPCErr = json::MakeRecord("RPCErr", kRPCErrFields);

// "error": an RPCErr object into m.Error; any other value but null and false into
// m.OtherError (see Message). Never a refusal.
json::Refusal readError(json::Reader& r, Message& m, std::string_view, std::string_view) {
  auto kind = r.peek();
  if (!kind) return std::nullopt;
  const size_t begin = r.valueOffset();
  std::string text;
  switch (*kind) {
    case json::Kind::Null: r.null(); return std::nullopt;
    case json::Kind::String:
      if (!r.string(text)) return std::nullopt;
      break;
    case json::Kind::Object: {
      RPCErr e;
      json::Refusal why = json::ReadRecord(r, kRPCErr, e);
      if (!r.ok()) return std::nullopt;
      if (!why) {
        m.Error = std::move(e);
        m.OtherError.reset();
        return std::nullopt;
      }
      text.assign(r.text().substr(begin, r.offset() - begin));
      break;
    }
    case json::Kind::False: {
      bool b;
      r.boolean(b);  // no error, as a null
      return std::nullopt;
    }
    default:
      if (!r.skip()) return std::nullopt;
      text.assign(r.text().substr(begin, r.offset() - begin));
      break;
  }
  m.Error.reset();
  m.OtherError = std::move(text);
  return std::nullopt;
}

json::Refusal readLoginJob(json::Reader& r, LoginResult& login, std::string_view record,
                           std::string_view key) {
  json::Refusal why;
  if (!json::Expect(r, json::Kind::Object, record, key, why)) return why;
  errors::Result<Job> job = ReadJob(r);
  if (!job.ok()) return job.error().message();
  login.Job = std::move(job).value();
  return std::nullopt;
}

constexpr json::Field<LoginResult> kLoginResultFields[] = {
    {"job", readLoginJob},
};
constexpr auto kLoginResult = json::MakeRecord("LoginResult", kLoginResultFields);

constexpr json::Field<ShareResult> kShareResultFields[] = {
    {"accepted", json::ReadInto<&ShareResult::Accepted>},
    {"block", json::ReadInto<&ShareResult::Block>},
    {"status", json::ReadInto<&ShareResult::Status>},
};
constexpr auto kShareResult = json::MakeRecord("ShareResult", kShareResultFields);

// "result" read as a LoginResult and as a ShareResult in the same pass, each with its own
// first refusal: their keys differ also without regard to letter case, so each member belongs
// to one of them at most. Never a refusal of the message.
json::Refusal readResult(json::Reader& r, Message& m, std::string_view, std::string_view) {
  LoginResult login;
  ShareResult share;
  json::Reading asLogin{kLoginResult, login};
  json::Reading asShare{kShareResult, share};
  json::ReadRecords(r, asLogin, asShare);
  m.Login = outcome(r, kLoginResult.name, std::move(asLogin.why), std::move(login));
  m.Share = outcome(r, kShareResult.name, std::move(asShare.why), std::move(share));
  return std::nullopt;
}

json::Refusal passID(json::Reader& r, Message&, std::string_view, std::string_view) {
  r.skip();
  return std::nullopt;
}

// "params" as a Job; its failure is the member's, not the message's.
json::Refusal readParams(json::Reader& r, Message& m, std::string_view, std::string_view) {
  m.Params = ReadJob(r);
  return std::nullopt;
}

constexpr json::Field<Message> kMessageFields[] = {
    {"id", passID},  // replies are not matched to requests
    {"method", json::ReadInto<&Message::Method>},
    {"params", readParams},
    {"result", readResult},
    {"error", readError},
};
constexpr auto kMessage = json::MakeRecord("PoolMessage", kMessageFields);

}  // namespace

errors::Result<Message> ReadMessage(std::string_view line) {
  json::Reader r(line);
  Message m;
  json::Refusal why = json::ReadRecord(r, kMessage, m);
  r.end();
  return outcome(r, kMessage.name, std::move(why), std::move(m));
}

namespace {

constexpr json::Field<SubmitReply> kSubmitReplyFields[] = {
    {"accepted", json::ReadInto<&SubmitReply::Accepted>},
    {"block", json::ReadInto<&SubmitReply::Block>},
    {"error", json::ReadInto<&SubmitReply::Error>},
};
constexpr auto kSubmitReply = json::MakeRecord("SubmitReply", kSubmitReplyFields);

}  // namespace

SubmitReply ReadSubmitReplyLenient(std::string_view body) {
  json::Reader r(body);
  SubmitReply rep;
  // A wrongly typed value is passed over (its refusal dropped) while the others are read.
  json::ReadRecordLeniently(r, kSubmitReply, rep);
  return r.ok() ? rep : SubmitReply{};
}

namespace {

using Text = std::optional<std::string>;

// A text at the reader's position into `dst`; any other value is read past.
json::Refusal readTextOnly(json::Reader& r, Text& dst, std::string_view, std::string_view) {
  auto kind = r.peek();
  if (!kind || *kind != json::Kind::String) {
    r.skip();
    return std::nullopt;
  }
  std::string text;
  if (r.string(text)) dst = std::move(text);
  return std::nullopt;
}

constexpr json::Field<Text> kErrorMessageFields[] = {
    {"message", readTextOnly},
};
constexpr auto kErrorMessage = json::MakeRecord("error", kErrorMessageFields);

// "error" as a text, or as the "message" text of an error object.
json::Refusal readErrorText(json::Reader& r, Text& text, std::string_view record,
                            std::string_view key) {
  auto kind = r.peek();
  if (kind && *kind == json::Kind::Object) {
    Text message;
    json::ReadRecordLeniently(r, kErrorMessage, message);
    if (message) text = std::move(message);
    return std::nullopt;
  }
  return readTextOnly(r, text, record, key);
}

constexpr json::Field<Text> kReplyErrorFields[] = {
    {"error", readErrorText},
};
constexpr auto kReplyError = json::MakeRecord("reply", kReplyErrorFields);

}  // namespace

std::optional<std::string> ReadReplyError(std::string_view body) {
  json::Reader r(body);
  Text text;
  json::ReadRecordLeniently(r, kReplyError, text);
  if (!r.ok()) return std::nullopt;
  return text;
}

std::string WriteRequest(uint64_t id, std::string_view method,
                         const std::vector<std::string_view>& params) {
  json::Writer w;
  w.beginObject().key("id").uint64(id).key("jsonrpc").string("2.0").key("method").string(method);
  w.key("params").beginArray();
  for (std::string_view p : params) w.string(p);
  w.endArray().endObject();
  return w.take();
}

std::string WriteJob(const JobText& job) {
  json::Writer w;
  w.beginObject();
  w.key("job_id").string(job.JobID);
  w.key("height").uint64(job.Height);
  if (!job.Header.empty()) w.key("header").raw(job.Header);
  w.key("share_target").string(job.ShareTarget);
  w.key("block_target").string(job.BlockTarget);
  w.key("share_diff").uint64(job.ShareDiff);
  w.endObject();
  return w.take();
}

std::string WriteSubmitBody(std::string_view jobID, std::string_view login, std::string_view nonce,
                            std::string_view worker) {
  json::Writer w;
  w.beginObject()
      .key("job_id")
      .string(jobID)
      .key("login")
      .string(login)
      .key("nonce")
      .string(nonce)
      .key("worker")
      .string(worker)
      .endObject();
  return w.take();
}

namespace {

// "id": the value's JSON text as received.
json::Refusal readRequestID(json::Reader& r, Request& q, std::string_view, std::string_view) {
  size_t b = r.valueOffset();
  if (r.skip()) q.ID.assign(r.text().substr(b, r.offset() - b));
  return std::nullopt;
}

// "params": an array of strings; a null leaves the field as it stands. The first element of
// another kind refuses the array, whose rest is still read.
json::Refusal readRequestParams(json::Reader& r, Request& q, std::string_view record,
                                std::string_view key) {
  json::Refusal why;
  if (!json::Expect(r, json::Kind::Array, record, key, why)) return why;
  std::vector<std::string> params;
  r.beginArray();
  while (r.nextElement()) {
    auto k = r.peek();
    if (!k) break;
    if (why || *k != json::Kind::String) {
      if (!why) why = json::TypeError(record, key, *k);
      r.skip();
      continue;
    }
    params.emplace_back();
    r.string(params.back());
  }
  if (!why && r.ok()) q.Params = std::move(params);
  return why;
}

constexpr json::Field<Request> kRequestFields[] = {
    {"id", readRequestID},
    {"method", json::ReadInto<&Request::Method>},
    {"params", readRequestParams},
};
constexpr auto kRequest = json::MakeRecord("Request", kRequestFields);

}  // namespace

errors::Result<Request> ReadRequest(std::string_view line) {
  json::Reader r(line);
  Request q;
  json::Refusal why = json::ReadRecord(r, kRequest, q);
  r.end();
  return outcome(r, kRequest.name, std::move(why), std::move(q));
}

namespace {

constexpr json::Field<SubmitBody> kSubmitBodyFields[] = {
    {"job_id", json::ReadInto<&SubmitBody::JobID>},
    {"login", json::ReadInto<&SubmitBody::Login>},
    {"nonce", json::ReadInto<&SubmitBody::Nonce>},
    {"worker", json::ReadInto<&SubmitBody::Worker>},
};
constexpr auto kSubmitBody = json::MakeRecord("SubmitBody", kSubmitBodyFields);

}  // namespace

errors::Result<SubmitBody> ReadSubmitBody(std::string_view body) {
  json::Reader r(body);
  SubmitBody b;
  json::Refusal why = json::ReadRecord(r, kSubmitBody, b);
  return outcome(r, kSubmitBody.name, std::move(why), std::move(b));
}

}  // namespace tarnwick::records
