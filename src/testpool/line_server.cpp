/*
 * Runs the line protocol, one JSON request per line, for plain and TLS streams alike. serve
 * registers a Client, then reads requests and answers them from the Pool until the stream ends or
 * its deadline passes. Meanwhile broadcast pushes new jobs from the job thread to the same Clients
 * once they have logged in. The server's mu_ guards the client list, and each Client has its own
 * lock for writing.
 */
#include "testpool/line_server.h"

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/printable.h"
#include "json/json.h"
#include "records/records.h"

namespace tarnwick::testpool {

// One line-protocol connection; jobs are pushed to it from the job thread.
class LineServer::Client {
 public:
  explicit Client(std::unique_ptr<net::Stream> stream) : stream_(std::move(stream)) {}
  net::Stream& stream() { return *stream_; }
  // Sends one line. A line that cannot go out in time ends the connection: its reader wakes
  // and says so.
  void write(const std::string& line) {
    // Replies and pushed jobs come from different threads; the lock keeps their bytes from mixing
    // within a line.
    std::lock_guard<std::mutex> lk(mu_);
    if (stream_->writeAll(line + "\n", Clock::now() + kWriteTimeout, nullptr))
      stream_->shutdownBoth();
  }
  // Atomic because the connection's thread sets it while the job thread reads it.
  std::atomic<bool> loggedIn{false};

 private:
  std::unique_ptr<net::Stream> stream_;
  std::mutex mu_;  // one line at a time
};

namespace {

// Both id and result are inserted unquoted, so they must already be JSON text; an empty id becomes
// null.
std::string replyLine(std::string_view id, const std::string& result) {
  return std::string(R"({"id":)") + std::string(id.empty() ? "null" : id) +
         R"(,"jsonrpc":"2.0","error":null,"result":)" + result + "}";
}

std::string errorLine(std::string_view id, int code, std::string_view message) {
  json::Writer w;
  w.beginObject().key("id").raw(id.empty() ? "null" : id).key("jsonrpc").string("2.0");
  w.key("error").beginObject().key("code").int64(code).key("message").string(message).endObject();
  w.key("result").null().endObject();
  return w.take();
}

}  // namespace

Clock::time_point LineServer::closeAt(Clock::time_point accepted) const {
  return dropAfter_ > 0 ? accepted + std::chrono::seconds(dropAfter_) : noDeadline();
}

void LineServer::broadcast(const PoolJob& job) {
  std::vector<std::shared_ptr<Client>> to;
  {
    // Held only to collect the receivers. A write can take up to kWriteTimeout, and holding the
    // lock that long would block new connections from registering.
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      // lock() yields a shared pointer that keeps the Client alive through the write below, even
      // if serve returns meanwhile.
      if (auto c = it->lock()) {
        if (c->loggedIn) to.push_back(std::move(c));
        ++it;
      } else {
        // Ended connections are removed here, at the next broadcast, not when serve returns.
        it = clients_.erase(it);
      }
    }
  }
  for (auto& c : to) c->write(R"({"jsonrpc":"2.0","method":"job","params":)" + job.json + "}");
}

void LineServer::serve(std::unique_ptr<net::Stream> stream, const std::string& peer,
                       const char* kind, Clock::time_point until) {
  using tarnwick::EscapeText;
  // This is the lasting owner; the list holds weak pointers, so the Client can go when serve
  // returns.
  auto client = std::make_shared<Client>(std::move(stream));
  {
    std::lock_guard<std::mutex> lk(mu_);
    clients_.push_back(client);
  }
  // Verdict lines show the peer until a login replaces it with the miner's names.
  std::string who = peer;
  say("connect %s (%s)", peer.c_str(), kind);
  net::LineReader lines(client->stream(), kReadBuffer, kMaxLine);
  // until is a fixed moment, so traffic does not extend it.
  while (auto line = nextLine(lines, until)) {
    if (line->empty()) continue;
    auto req = tarnwick::records::ReadRequest(*line);
    if (!req.ok()) {
      // The id could not be read, so the reply carries null. The connection stays open, as it does
      // after the other refusals below.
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
      who = EscapeText(params[0]);
      if (params.size() > 1) {
        who += '.';
        who += EscapeText(params[1]);
      }
      pool_.countLogin();
      say("login %s from %s agent=%s", who.c_str(), peer.c_str(),
          params.size() > 2 ? EscapeText(params[2]).c_str() : "");
      auto job = pool_.current();
      client->write(replyLine(
          id, std::string(R"({"job":)") + (job ? job->json : "null") + R"(,"status":"OK"})"));
      // Set after the reply is written, so on a first login no pushed job can arrive ahead of the
      // login's answer.
      client->loggedIn = true;
    } else if (method == "submit") {
      // Checked before params[0] and params[1] are used; further ones are ignored.
      if (params.size() < 2) {
        client->write(errorLine(id, -1, "submit takes a job id and a nonce"));
        continue;
      }
      Verdict v = pool_.submit(params[0], params[1]);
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

}  // namespace tarnwick::testpool
