// tarnwick-testpool: a small mining pool for trying the miner out on one machine. It speaks the
// line-JSON protocol and HTTP work polling on the loopback interface, hands out jobs made from a
// real block header at an easy share target, checks every share with the project's own proof
// of work, and prints one line per event and a summary at the end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "json/json.h"
#include "testpool/pool.h"

namespace testpool {
namespace {

constexpr const char* usageText =
    "usage: tarnwick-testpool [options]\n"
    "  --host ADDR           address to listen on (default 127.0.0.1)\n"
    "  --port N              line-JSON port, 0 for any free one (default 3341)\n"
    "  --http-port N         HTTP port, 0 for any free one (default 8341)\n"
    "  --share-target DEC    share target of the jobs (default 4000000000000000)\n"
    "  --block-target DEC    block target of the jobs (default 8562891000000000, the\n"
    "                        target of the real block the jobs are made from)\n"
    "  --job-interval SEC    a new job every SEC seconds (default 30)\n"
    "  --duration SEC        stop after SEC seconds; 0 runs until SIGINT or SIGTERM (default 0)\n";

constexpr size_t maxLine = size_t{1} << 20;  // longest request line or HTTP head/body
constexpr int maxClients = 64;

struct Config {
  std::string host = "127.0.0.1";
  int port = 3341;
  int httpPort = 8341;
  std::string shareTarget = "4000000000000000";
  std::string blockTarget = "8562891000000000";
  int jobInterval = 30;
  int duration = 0;
};

// Prints one event line with one write, so that lines of different threads never mix.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* text = nullptr;
  int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::string line(text, static_cast<size_t>(n));
  std::free(text);
  line.push_back('\n');
  size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(1, line.data() + off, line.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

bool sendAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::optional<int> parseInt(const std::string& s, int lo, int hi) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<Config> parseArgs(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], v;
    if (a == "-h" || a == "--help") {
      std::fputs(usageText, stdout);
      std::exit(0);
    }
    auto eq = a.find('=');
    if (eq != std::string::npos) {
      v = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (i + 1 < argc) {
      v = argv[++i];
    } else {
      std::fprintf(stderr, "option %s needs a value\n%s", a.c_str(), usageText);
      return std::nullopt;
    }
    std::optional<int> n;
    if (a == "--host") {
      c.host = v;
      continue;
    } else if (a == "--share-target") {
      c.shareTarget = v;
      continue;
    } else if (a == "--block-target") {
      c.blockTarget = v;
      continue;
    } else if (a == "--port") {
      if ((n = parseInt(v, 0, 65535))) c.port = *n;
    } else if (a == "--http-port") {
      if ((n = parseInt(v, 0, 65535))) c.httpPort = *n;
    } else if (a == "--job-interval") {
      if ((n = parseInt(v, 1, 86400))) c.jobInterval = *n;
    } else if (a == "--duration") {
      if ((n = parseInt(v, 0, 100000000))) c.duration = *n;
    } else {
      std::fprintf(stderr, "unknown option %s\n%s", a.c_str(), usageText);
      return std::nullopt;
    }
    if (!n) {
      std::fprintf(stderr, "bad value %s for %s\n%s", v.c_str(), a.c_str(), usageText);
      return std::nullopt;
    }
  }
  return c;
}

// Listens on host:port (IPv4 or IPv6 literal); gives the socket and the port bound.
std::optional<std::pair<int, int>> listenOn(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    std::fprintf(stderr, "--host takes an IP address, not %s\n", host.c_str());
    return std::nullopt;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(fd, 64) < 0) {
    std::fprintf(stderr, "cannot listen on %s port %d: %s\n", host.c_str(), port,
                 std::strerror(errno));
    ::close(fd);
    return std::nullopt;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = ss.ss_family == AF_INET ? ntohs(v4->sin_port) : ntohs(v6->sin6_port);
  return std::make_pair(fd, bound);
}

std::string peerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return "?";
  char buf[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
    return std::string(buf) + ":" + std::to_string(port);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  port = ntohs(a->sin6_port);
  return "[" + std::string(buf) + "]:" + std::to_string(port);
}

// Reads lines (without their line feed and a carriage return before it) from a socket.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // The next line, or nothing at the end of the stream, on an error, or past maxLine.
  std::optional<std::string> next() {
    for (;;) {
      auto lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() > maxLine) return std::nullopt;
      if (!fill()) return std::nullopt;
    }
  }
  // Exactly n more bytes, or nothing.
  std::optional<std::string> take(size_t n) {
    while (buf_.size() < n)
      if (!fill()) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

 private:
  bool fill() {
    char tmp[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }
  int fd_;
  std::string buf_;
};

std::string shortDet(double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", d);
  return buf;
}

void logVerdict(const Verdict& v, std::string_view jobID, std::string_view nonce,
                const std::string& who) {
  if (v.accepted)
    say("share accepted%s job=%s nonce=%s det=%s from %s", v.block ? " BLOCK" : "",
        printable(jobID).c_str(), printable(nonce).c_str(), shortDet(v.det).c_str(),
        who.c_str());
  else
    say("share rejected job=%s nonce=%s (%s) from %s", printable(jobID).c_str(),
        printable(nonce).c_str(), v.reason.c_str(), who.c_str());
}

std::atomic<int> clients{0};

// ---- line protocol ----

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

void serveLine(Pool& pool, int fd) {
  auto client = std::make_shared<LineClient>(fd);
  {
    std::lock_guard<std::mutex> lk(lineClientsMu);
    lineClients.push_back(client);
  }
  std::string peer = peerName(fd), who = peer;
  say("connect %s (line-json)", peer.c_str());
  Lines lines(fd);
  while (auto line = lines.next()) {
    if (line->empty()) continue;
    auto doc = json::Parse(*line);
    if (!doc || doc->root().kind() != json::Kind::Object) {
      client->write(errorLine("", -32700, "parse error"));
      continue;
    }
    std::string id, method;
    std::vector<std::string> params;
    for (auto m : doc->root().members()) {
      auto v = m.value();
      if (m.key == "id") id = std::string(v.raw());
      if (m.key == "method") method = std::string(v.str());
      if (m.key == "params")
        for (auto e : v.elements()) params.emplace_back(e.str());
    }
    if (method == "login") {
      if (params.empty() || params[0].empty()) {
        client->write(errorLine(id, -1, "missing user"));
        say("login refused from %s: missing user", peer.c_str());
        continue;
      }
      who = printable(params[0]) + (params.size() > 1 ? "." + printable(params[1]) : "");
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

// ---- HTTP ----

void httpReply(int fd, int status, const std::string& body, bool keepAlive) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) +
                     (keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  sendAll(fd, head + body);
}

// The value of key in a query string "a=1&b=2", percent-decoded.
std::string queryValue(std::string_view query, std::string_view key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view part = query.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
    if (part.size() > key.size() && part.substr(0, key.size()) == key && part[key.size()] == '=') {
      std::string out;
      std::string_view v = part.substr(key.size() + 1);
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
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

// True the first time a login polls for work, so that each HTTP miner is shown once.
bool firstPoll(const std::string& login) {
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard<std::mutex> lk(mu);
  if (seen.size() >= 1000) return false;
  return seen.insert(login).second;
}

void serveHTTP(Pool& pool, int fd) {
  std::string peer = peerName(fd);
  Lines lines(fd);
  for (;;) {
    auto request = lines.next();
    if (!request) break;
    if (request->empty()) continue;
    size_t contentLength = 0;
    bool keepAlive = request->find("HTTP/1.1") != std::string::npos;
    bool bad = false;
    for (;;) {
      auto h = lines.next();
      if (!h) return;
      if (h->empty()) break;
      auto colon = h->find(':');
      if (colon == std::string::npos) continue;
      std::string name = h->substr(0, colon), value = h->substr(colon + 1);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") {
        auto n = parseInt(value, 0, static_cast<int>(maxLine));
        if (!n) bad = true;
        else contentLength = static_cast<size_t>(*n);
      } else if (name == "connection") {
        for (auto& ch : value) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (value == "close") keepAlive = false;
        if (value == "keep-alive") keepAlive = true;
      }
    }
    if (bad) {
      httpReply(fd, 400, R"({"error":"bad content length"})", false);
      return;
    }
    auto body = lines.take(contentLength);
    if (!body) return;
    auto sp1 = request->find(' ');
    auto sp2 = request->find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    std::string method = request->substr(0, sp1);
    std::string target = sp1 == std::string::npos ? "" : request->substr(sp1 + 1, sp2 - sp1 - 1);
    std::string path = target.substr(0, target.find('?'));
    std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);

    if (method == "GET" && path == "/work") {
      std::string login = queryValue(query, "login");
      if (firstPoll(login)) say("http miner %s polling from %s", printable(login).c_str(), peer.c_str());
      auto job = pool.current();
      httpReply(fd, 200, job ? job->json : "null", keepAlive);
    } else if (method == "POST" && path == "/submit") {
      std::string jobID, nonce, login, worker;
      auto doc = json::ParseFirst(*body);
      if (doc && doc->root().kind() == json::Kind::Object)
        for (auto m : doc->root().members()) {
          if (m.key == "job_id") jobID = m.value().str();
          if (m.key == "nonce") nonce = m.value().str();
          if (m.key == "login") login = m.value().str();
          if (m.key == "worker") worker = m.value().str();
        }
      std::string who = printable(login) + "." + printable(worker) + " (" + peer + ", http)";
      Verdict v = pool.submit(jobID, nonce);
      logVerdict(v, jobID, nonce, who);
      json::Writer w;
      w.BeginObject().Key("accepted").Bool(v.accepted).Key("block").Bool(v.block);
      if (!v.accepted) w.Key("error").String(v.reason);
      w.EndObject();
      httpReply(fd, 200, w.str(), keepAlive);
    } else {
      httpReply(fd, 404, R"({"error":"not found"})", keepAlive);
    }
    if (!keepAlive) break;
  }
}

// Accepts connections for as long as the process runs, one thread per connection.
void acceptLoop(Pool& pool, int listener, void (*serve)(Pool&, int)) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or similar: wait a little rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (clients.fetch_add(1) >= maxClients) {
      clients.fetch_sub(1);
      ::close(fd);
      continue;
    }
    try {
      std::thread([&pool, fd, serve] {
        serve(pool, fd);
        clients.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      clients.fetch_sub(1);
      ::close(fd);
    }
  }
}

void announce(const PoolJob& job) {
  say("job %s height=%llu share_target=%s block_target=%s", job.id.c_str(),
      static_cast<unsigned long long>(job.height), job.shareTargetText.c_str(),
      job.blockTargetText.c_str());
}

int run(int argc, char** argv) {
  auto cfg = parseArgs(argc, argv);
  if (!cfg) return 2;
  auto made = Pool::Make(cfg->shareTarget, cfg->blockTarget);
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 2;
  }
  Pool& pool = *made.value();

  // Signals are taken synchronously by the main thread; every thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto line = listenOn(cfg->host, cfg->port);
  if (!line) return 1;
  auto http = listenOn(cfg->host, cfg->httpPort);
  if (!http) return 1;
  std::string shown = cfg->host.find(':') != std::string::npos ? "[" + cfg->host + "]" : cfg->host;
  announce(*pool.newJob());
  say("listening line-json=%s:%d http=%s:%d", shown.c_str(), line->second, shown.c_str(),
      http->second);
  std::thread(acceptLoop, std::ref(pool), line->first, serveLine).detach();
  std::thread(acceptLoop, std::ref(pool), http->first, serveHTTP).detach();

  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto nextJob = start + std::chrono::seconds(cfg->jobInterval);
  for (;;) {
    auto now = Clock::now();
    if (cfg->duration > 0 && now >= start + std::chrono::seconds(cfg->duration)) break;
    if (now >= nextJob) {
      auto job = pool.newJob();
      announce(*job);
      broadcastJob(*job);
      nextJob += std::chrono::seconds(cfg->jobInterval);
      continue;
    }
    auto until = nextJob;
    if (cfg->duration > 0) until = std::min(until, start + std::chrono::seconds(cfg->duration));
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    timespec ts{static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000};
    siginfo_t info;
    if (::sigtimedwait(&sigs, &info, &ts) > 0) break;
  }
  Totals t = pool.totals();
  say("summary: jobs=%llu logins=%llu shares=%llu accepted=%llu rejected=%llu blocks=%llu",
      static_cast<unsigned long long>(t.jobs), static_cast<unsigned long long>(t.logins),
      static_cast<unsigned long long>(t.shares), static_cast<unsigned long long>(t.accepted),
      static_cast<unsigned long long>(t.rejected), static_cast<unsigned long long>(t.blocks));
  // Connection threads are not waited for.
  std::_Exit(0);
}

}  // namespace
}  // namespace testpool

int main(int argc, char** argv) { return testpool::run(argc, argv); }
