#include "cmd/tarnwick/records.h"

#include "json/json.h"

namespace tarnwick {

namespace {

errors::Error typeError(std::string_view record, std::string_view key, json::Value v) {
  return errors::Error("cannot read a JSON " + std::string(json::KindName(v.kind())) + " into " +
                       std::string(record) + " field \"" + std::string(key) + "\"");
}

errors::Error notObject(std::string_view record, json::Value v) {
  return errors::Error("cannot read a JSON " + std::string(json::KindName(v.kind())) + " as " +
                       std::string(record));
}

// Field setters: a null empties the field, as an absent key leaves it; a value of another
// type is refused.
bool setString(std::string& dst, json::Value v) {
  if (v.isNull()) {
    dst.clear();
  } else if (v.kind() == json::Kind::String) {
    dst.assign(v.str());
  } else {
    return false;
  }
  return true;
}

bool setBool(bool& dst, json::Value v) {
  switch (v.kind()) {
    case json::Kind::Null: dst = false; return true;
    case json::Kind::False: dst = false; return true;
    case json::Kind::True: dst = true; return true;
    default: return false;
  }
}

std::optional<json::Document> parse(std::string_view text, bool whole, std::string_view record,
                                    errors::Error& err) {
  std::string why;
  auto doc = whole ? json::Parse(text, &why) : json::ParseFirst(text, &why);
  if (!doc) err = errors::Error(std::string(record) + ": " + why);
  return doc;
}

constexpr std::string_view kRPCErrKeys[] = {"code", "message"};

errors::Result<pow::RPCErr> rpcErrFrom(json::Value root) {
  pow::RPCErr e;
  if (root.isNull()) return e;
  if (root.kind() != json::Kind::Object) return notObject("RPCErr", root);
  for (const json::Member& m : root.members()) {
    int f = json::MatchField(m.key, kRPCErrKeys);
    json::Value v = m.value();
    if (f == 0) {
      if (v.isNull()) {
        e.Code = 0;
      } else if (auto c = json::AsInt64(v)) {
        e.Code = *c;
      } else {
        return v.kind() == json::Kind::Number
                   ? errors::Error("RPCErr field \"code\" is not a signed 64-bit integer")
                   : typeError("RPCErr", "code", v);
      }
    } else if (f == 1 && !setString(e.Message, v)) {
      return typeError("RPCErr", "message", v);
    }
  }
  return e;
}

constexpr std::string_view kMessageKeys[] = {"id", "method", "params", "result", "error"};

errors::Result<PoolMessage> poolMessageFrom(json::Value root) {
  PoolMessage msg;
  if (root.isNull()) return msg;
  if (root.kind() != json::Kind::Object) return notObject("PoolMessage", root);
  for (const json::Member& m : root.members()) {
    int f = json::MatchField(m.key, kMessageKeys);
    json::Value v = m.value();
    switch (f) {
      case 0: msg.ID.assign(v.raw()); break;
      case 1:
        if (!setString(msg.Method, v)) return typeError("PoolMessage", "method", v);
        break;
      case 2: msg.Params.assign(v.raw()); break;
      case 3: msg.Result.assign(v.raw()); break;
      case 4:
        if (v.isNull()) {
          msg.Error.reset();
        } else if (v.kind() != json::Kind::Object) {
          return typeError("PoolMessage", "error", v);
        } else {
          auto e = rpcErrFrom(v);
          if (!e.ok()) return e.error();
          msg.Error = std::move(e.value());
        }
        break;
      default: break;
    }
  }
  return msg;
}

constexpr std::string_view kLoginKeys[] = {"job"};

errors::Result<LoginResult> loginResultFrom(json::Value root) {
  LoginResult r;
  if (root.isNull()) return r;
  if (root.kind() != json::Kind::Object) return notObject("LoginResult", root);
  for (const json::Member& m : root.members()) {
    if (json::MatchField(m.key, kLoginKeys) != 0) continue;
    json::Value v = m.value();
    if (v.isNull()) {
      r.Job.reset();
    } else if (v.kind() != json::Kind::Object) {
      return typeError("LoginResult", "job", v);
    } else {
      auto job = pow::ReadJob(v.raw());
      if (!job.ok()) return job.error();
      r.Job = std::move(job.value());
    }
  }
  return r;
}

constexpr std::string_view kShareKeys[] = {"accepted", "block", "status"};

errors::Result<ShareResult> shareResultFrom(json::Value root) {
  ShareResult r;
  if (root.isNull()) return r;
  if (root.kind() != json::Kind::Object) return notObject("ShareResult", root);
  for (const json::Member& m : root.members()) {
    int f = json::MatchField(m.key, kShareKeys);
    json::Value v = m.value();
    bool ok = f == 0 ? setBool(r.Accepted, v) : f == 1 ? setBool(r.Block, v)
            : f == 2 ? setString(r.Status, v) : true;
    if (!ok) return typeError("ShareResult", kShareKeys[f], v);
  }
  return r;
}

constexpr std::string_view kSubmitKeys[] = {"accepted", "block", "error"};

// Reads the reply's fields; with lenient set a wrongly typed value is passed over instead of
// failing the record.
errors::Result<SubmitReply> submitReplyFrom(json::Value root, bool lenient) {
  SubmitReply r;
  if (root.isNull()) return r;
  if (root.kind() != json::Kind::Object) {
    if (lenient) return r;
    return notObject("SubmitReply", root);
  }
  for (const json::Member& m : root.members()) {
    int f = json::MatchField(m.key, kSubmitKeys);
    json::Value v = m.value();
    bool ok = f == 0 ? setBool(r.Accepted, v) : f == 1 ? setBool(r.Block, v)
            : f == 2 ? setString(r.Error, v) : true;
    if (!ok && !lenient) return typeError("SubmitReply", kSubmitKeys[f], v);
  }
  return r;
}

}  // namespace

errors::Result<PoolMessage> readPoolMessage(std::string_view line) {
  errors::Error err;
  auto doc = parse(line, true, "PoolMessage", err);
  if (!doc) return err;
  return poolMessageFrom(doc->root());
}

errors::Result<LoginResult> readLoginResult(std::string_view raw) {
  errors::Error err;
  auto doc = parse(raw, true, "LoginResult", err);
  if (!doc) return err;
  return loginResultFrom(doc->root());
}

errors::Result<ShareResult> readShareResult(std::string_view raw) {
  errors::Error err;
  auto doc = parse(raw, true, "ShareResult", err);
  if (!doc) return err;
  return shareResultFrom(doc->root());
}

errors::Result<pow::Job> readJobBody(std::string_view body) {
  errors::Error err;
  auto doc = parse(body, false, "Job", err);
  if (!doc) return err;
  return pow::ReadJob(doc->root().raw());
}

errors::Result<SubmitReply> readSubmitReply(std::string_view body) {
  errors::Error err;
  auto doc = parse(body, false, "SubmitReply", err);
  if (!doc) return err;
  return submitReplyFrom(doc->root(), false);
}

SubmitReply readSubmitReplyLenient(std::string_view body) {
  auto doc = json::ParseFirst(body);
  if (!doc) return {};
  return submitReplyFrom(doc->root(), true).value();
}

std::string writeRequest(uint64_t id, std::string_view method,
                         const std::vector<std::string>& params) {
  json::Writer w;
  w.BeginObject().Key("id").Uint(id).Key("jsonrpc").String("2.0").Key("method").String(method);
  w.Key("params").BeginArray();
  for (const std::string& p : params) w.String(p);
  w.EndArray().EndObject();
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

}  // namespace tarnwick
