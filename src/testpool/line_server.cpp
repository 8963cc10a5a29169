#include "testpool/line_server.h"

#include <unistd.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "records/records.h"
#include "testpool/io.h"

namespace testpool {

namespace {

// One line-protocol connection; jobs are pushed to it from the job thread.
class LineClient {
 public:
  explicit LineClient(int fd) : fd_(fd) {}
  ~LineClient() { ::close(fd_); }
  int fd() const { return fd_; }
  bool write(const std::string& line) {
    std::lock_guard<std::mutex> lk(mu_);
    return sendAll(fd_, line + "\n");
  }
  std::atomic<bool> loggedIn{false};

 private:
  int fd_;
  std::mutex mu_;
};

std::mutex lineClientsMu;
std::list<std::weak_ptr<LineClient>> lineClients;

std::string replyLine(std::string_view id, const std::string& result) {
  return std::string(R"({"id":)") + std::string(id.empty() ? "null" : id) +
         R"(,"jsonrpc":"2.0","error":null,"result":)" + result + "}";
}

std::string errorLine(std::string_view id, int code, std::string_view message) {
  json::Writer w;
  w.BeginObject().Key("id").Raw(id.empty() ? "null" : id).Key("jsonrpc").String("2.0");
  w.Key("error").BeginObject().Key("code").Int(code).Key("message").String(message).EndObject();
  w.Key("result").Null().EndObject();
  return w.take();
}

}  // namespace

void broadcastJob(const PoolJob& job) {
  std::vector<std::shared_ptr<LineClient>> to;
  {
    std::lock_guard<std::mutex> lk(lineClientsMu);
    for (auto it = lineClients.begin(); it != lineClients.end();) {
      if (auto c = it->lock()) {
        if (c->loggedIn) to.push_back(std::move(c));
        ++it;
      } else {
        it = lineClients.erase(it);
      }
    }
  }
  for (auto& c : to) c->write(R"({"jsonrpc":"2.0","method":"job","params":)" + job.json + "}");
}

void serveLine(Pool& pool, int fd) {
  const int drop = dropAfterSeconds();
  std::optional<std::chrono::steady_clock::time_point> until;
  if (drop > 0) until = std::chrono::steady_clock::now() + std::chrono::seconds(drop);
  serveLineFrom(pool, fd, peerName(fd), "line", until);
}

void serveLineFrom(Pool& pool, int fd, const std::string& peer, const char* kind,
                   std::optional<std::chrono::steady_clock::time_point> until) {
  auto client = std::make_shared<LineClient>(fd);
  {
    std::lock_guard<std::mutex> lk(lineClientsMu);
    lineClients.push_back(client);
  }
  std::string who = peer;
  say("connect %s (%s)", peer.c_str(), kind);
  Lines lines(fd, until);
  while (auto line = lines.next()) {
    if (line->empty()) continue;
    auto req = tarnwick::records::readRequest(*line);
    if (!req.ok()) {
      client->write(errorLine("", -32700, "parse error"));
      continue;
    }
    const std::string& id = req.value().ID;
    const std::string& method = req.value().Method;
    const std::vector<std::string>& params = req.value().Params;
    if (method == "login") {
      if (params.empty() || params[0].empty()) {
        client->write(errorLine(id, -1, "missing user"));
        say("login refused from %s: missing user", peer.c_str());
        continue;
      }
      // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "." + a temporary here.
      who = printable(params[0]);
      if (params.size() > 1) {
        who += '.';
        who += printable(params[1]);
      }
      pool.countLogin();
      say("login %s from %s agent=%s", who.c_str(), peer.c_str(),
          params.size() > 2 ? printable(params[2]).c_str() : "");
      auto job = pool.current();
      client->write(replyLine(id, std::string(R"({"job":)") + (job ? job->json : "null") +
                                      R"(,"status":"OK"})"));
      client->loggedIn = true;
    } else if (method == "submit") {
      if (params.size() < 2) {
        client->write(errorLine(id, -1, "submit takes a job id and a nonce"));
        continue;
      }
      Verdict v = pool.submit(params[0], params[1]);
      logVerdict(v, params[0], params[1], who);
      if (v.accepted)
        client->write(replyLine(id, std::string(R"({"accepted":true,"block":)") +
                                        (v.block ? "true" : "false") + R"(,"status":"OK"})"));
      else
        client->write(errorLine(id, -1, v.reason));
    } else if (method == "keepalived") {
      client->write(replyLine(id, R"({"status":"KEEPALIVED"})"));
    } else {
      client->write(errorLine(id, -32601, "unknown method"));
    }
  }
  say("disconnect %s", peer.c_str());
}

}  // namespace testpool
