/*
 * Answers work polls and share submissions over HTTP/1.x, one call of serve per connection. Each
 * round reads a request line, its headers and its body, then routes on method and path to the
 * Pool, which supplies the current job or a verdict. The body is read before routing, so the next
 * request on a kept connection starts at the right byte. Connections share the Pool and the set of
 * logins already announced, which mu_ guards.
 */
#include "testpool/http_server.h"

#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "common/printable.h"
#include "json/json.h"
#include "records/records.h"
#include "testpool/io.h"

namespace tarnwick::testpool {

namespace {

// Header names and the Connection header's values are matched without regard to letter case.
void lower(std::string& s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
}

// The length counts the bytes of the body, which is how a client on a kept connection finds the
// end of the reply. A status other than 200 or 404 gets the reason Bad Request.
void httpReply(net::Conn& conn, int status, const std::string& body, bool keepAlive) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + reason +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      (keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  conn.writeAll(head + body, Clock::now() + kWriteTimeout, nullptr);
}

// The value of key in a query string "a=1&b=2", percent-decoded.
std::string queryValue(std::string_view query, std::string_view key) {
  size_t pos = 0;
  // The bound includes size() because a trailing '&' leaves pos there, where substr still gives an
  // empty part.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view part = query.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
    // Comparing the '=' as well keeps login from matching login2=x. The first match wins, and
    // "login=" gives an empty value, the same as a missing key.
    if (part.size() > key.size() && part.substr(0, key.size()) == key && part[key.size()] == '=') {
      std::string out;
      std::string_view v = part.substr(key.size() + 1);
      for (size_t i = 0; i < v.size(); ++i) {
        // Both hex digits must be present, so stoi cannot throw: "a%2Eb" becomes "a.b", while
        // "50%" and "%zz" stay as they are.
        if (v[i] == '%' && i + 2 < v.size() &&
            std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
          out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
          i += 2;
        } else {
          out.push_back(v[i] == '+' ? ' ' : v[i]);
        }
      }
      return out;
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return "";
}

// Whether a line is an HTTP request line: a method, a target and the version, HTTP/..., each
// after one space.
bool isRequestLine(std::string_view line) {
  const size_t sp1 = line.find(' ');
  if (sp1 == 0 || sp1 == std::string_view::npos) return false;
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == sp1 + 1 || sp2 == std::string_view::npos) return false;
  std::string_view version = line.substr(sp2 + 1);
  return version.size() > 5 && version.substr(0, 5) == "HTTP/" &&
         version.find(' ') == std::string_view::npos;
}

}  // namespace

bool HTTPServer::firstPoll(const std::string& login) {
  // Connections are served on several threads, so the size check and the insertion happen under
  // one lock.
  std::lock_guard<std::mutex> lk(mu_);
  // A full set stops announcing new logins, which bounds its memory; they still get work.
  if (polled_.size() >= 1000) return false;
  return polled_.insert(login).second;
}

void HTTPServer::serve(std::unique_ptr<net::Conn> conn, const std::string& peer) {
  using tarnwick::EscapeText;
  net::LineReader lines(*conn, kReadBuffer, kMaxLine);
  const auto until = noDeadline();
  for (;;) {
    auto request = nextLine(lines, until);
    if (!request) break;
    // Blank lines before a request are skipped, such as a stray line end after the previous body.
    if (request->empty()) continue;
    // Answered at once, as servers do: a client of another protocol (a miner's login line)
    // sends no headers to wait for.
    if (!isRequestLine(*request)) {
      httpReply(*conn, 400, R"({"error":"bad request line"})", false);
      return;
    }
    size_t contentLength = 0;
    // HTTP/1.1 keeps the connection by default and other versions close it; a Connection header
    // can change either.
    bool keepAlive = request->find("HTTP/1.1") != std::string::npos;
    bool bad = false;
    for (;;) {
      auto h = nextLine(lines, until);
      // The stream ended inside the headers, so there is no whole request to answer.
      if (!h) return;
      if (h->empty()) break;
      auto colon = h->find(':');
      if (colon == std::string::npos) continue;
      std::string name = h->substr(0, colon), value = h->substr(colon + 1);
      lower(name);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") {
        // Signs, other non-digits and lengths above kMaxLine (1048576) are refused. Without this
        // header the length stays 0.
        auto n = parseInt(value, 0, static_cast<int>(kMaxLine));
        if (!n)
          bad = true;
        else
          contentLength = static_cast<size_t>(*n);
      } else if (name == "connection") {
        lower(value);
        if (value == "close") keepAlive = false;
        if (value == "keep-alive") keepAlive = true;
      }
    }
    // The connection must close here: with the body length unknown, the start of the next request
    // cannot be found.
    if (bad) {
      httpReply(*conn, 400, R"({"error":"bad content length"})", false);
      return;
    }
    auto body = lines.readExact(contentLength, until);
    if (!body.ok()) return;
    auto sp1 = request->find(' ');
    // For "GET /work?login=a HTTP/1.1" sp1 is 3 and sp2 is 17, so the target is the 13 characters
    // from 4, split at its '?' into "/work" and "login=a".
    auto sp2 = request->find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    std::string method = request->substr(0, sp1);
    std::string target = sp1 == std::string::npos ? "" : request->substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t q = target.find('?');
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);

    if (method == "GET" && path == "/work") {
      std::string login = queryValue(query, "login");
      if (firstPoll(login))
        say("http miner %s polling from %s", EscapeText(login).c_str(), peer.c_str());
      auto job = pool_.current();
      // Before there is a job the reply is the JSON value null, still with status 200.
      httpReply(*conn, 200, job ? job->json : "null", keepAlive);
    } else if (method == "POST" && path == "/submit") {
      // An unreadable body leaves every field empty, and the share is refused for it.
      auto read = tarnwick::records::ReadSubmitBody(body.value());
      tarnwick::records::SubmitBody sb =
          read.ok() ? std::move(read).value() : tarnwick::records::SubmitBody{};
      const std::string &jobID = sb.JobID, &nonce = sb.Nonce, &login = sb.Login,
                        &worker = sb.Worker;
      // The login and worker come from the client, so they are escaped before they reach the event
      // line.
      std::string who = EscapeText(login) + "." + EscapeText(worker) + " (" + peer + ", http)";
      Verdict v = pool_.submit(jobID, nonce);
      logVerdict(v, jobID, nonce, who);
      json::Writer w;
      w.beginObject().key("accepted").boolean(v.accepted).key("block").boolean(v.block);
      if (!v.accepted) w.key("error").string(v.reason);
      w.endObject();
      // A rejected share is also answered with 200; the verdict is in the body, with the reason
      // under "error".
      httpReply(*conn, 200, w.str(), keepAlive);
    } else {
      httpReply(*conn, 404, R"({"error":"not found"})", keepAlive);
    }
    if (!keepAlive) break;
  }
}

}  // namespace tarnwick::testpool
