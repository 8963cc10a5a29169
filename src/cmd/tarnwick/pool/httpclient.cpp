#include "cmd/tarnwick/pool/httpclient.h"

#include <curl/curl.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "json/scan.h"
#include "net/wait.h"

namespace tarnwick {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kExchangeTimeoutMs = 15000;
// White space after the value is read to the body's declared end when at most this much of
// the body is left, so that the connection serves again; a longer rest is not worth it.
constexpr uint64_t kMaxTrail = 4096;
// How long the declared rest may keep the transfer open once the value is whole: a server
// that declares more than it sends must not hold the reply back.
constexpr auto kTrailWait = std::chrono::milliseconds(500);
// How long requests that may not be repeated use connections of their own after one of them
// was lost on a reused connection.
constexpr auto kFreshAfterLoss = std::chrono::seconds(60);

// The body as it arrives: scanned for the end of its first JSON value, whose bytes are kept.
struct Sink {
  CURL* h = nullptr;
  json::Scanner scan;
  std::string value;      // the value's bytes so far
  uint64_t received = 0;  // body bytes scanned
  bool ended = false;     // the transfer was ended here: the value, or the body, ended
  bool cut = false;       // the transfer was ended here: maxBody was reached first
  bool trailing = false;  // the value is whole; white space to the declared end is read
  Clock::time_point trailFrom;
  bool headerEnded = false;  // the reply's header block ended
  int socketErrno = 0;       // why a socket could not be opened
  int requests = 0;          // requests libcurl began in this exchange
  bool once = false;         // a second request is refused (the exchange is not idempotent)
  int stopFd = -1;           // readable: the exchange is given up
  bool stopped = false;      // it was, for that
  std::string statusLine;    // the last status line of a reply header (a proxy's included)
};

// The body's length as its Content-Length declares it, or -1.
curl_off_t declaredLength(CURL* h) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return -1;
  return length;
}

// Whether the body, as its Content-Length declares it, ends after `received` bytes.
bool endsAt(CURL* h, uint64_t received) {
  curl_off_t length = declaredLength(h);
  return length >= 0 && static_cast<uint64_t>(length) == received;
}

bool allBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// `rest` follows the whole value, and the body so far ends with it: whether the transfer goes
// on to the declared end. It does while only white space came and little is left, so that
// the connection can serve the next exchange.
bool readOn(Sink* sink, std::string_view rest) {
  const curl_off_t length = declaredLength(sink->h);
  if (length < 0 || !allBlank(rest)) return false;
  const uint64_t at = sink->received + rest.size();
  if (at > static_cast<uint64_t>(length) || static_cast<uint64_t>(length) - at > kMaxTrail) {
    return false;
  }
  sink->received = at;
  if (!sink->trailing) {
    sink->trailing = true;
    sink->trailFrom = Clock::now();
  }
  return true;
}

// A count other than `len` makes libcurl end the transfer with CURLE_WRITE_ERROR and close
// the connection, which may still hold the rest of the body. A transfer is let finish only
// when nothing but white space follows the body's first value to its declared end, so that
// its connection can serve again.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  using State = json::Scanner::State;
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (sink->trailing) {
    if (readOn(sink, std::string_view(data, len))) return len;
    sink->ended = true;
    return 0;
  }
  const uint64_t at = sink->received;
  std::string_view chunk(data, std::min<uint64_t>(len, HTTPClient::kMaxBody - at));
  const size_t used = sink->scan.feed(chunk);
  State st = sink->scan.state();
  if (st == State::Open || st == State::Complete) {
    const size_t from = sink->scan.begin() > at ? static_cast<size_t>(sink->scan.begin() - at) : 0;
    if (from < used) sink->value.append(chunk.substr(from, used - from));
  }
  if (st == State::Complete) {
    sink->received += used;
    if (readOn(sink, std::string_view(data + used, len - used))) return len;
    sink->ended = true;  // something else follows the value, or too much: nothing more is read
    return 0;
  }
  sink->received += chunk.size();
  if (st == State::Blank || st == State::Open) {
    if (chunk.size() < len) {
      sink->cut = true;
      return 0;
    }
    if (!endsAt(sink->h, sink->received)) return len;
    // The declared body ends here. A bare number is then complete; without a complete value
    // the length may not be the server's real one, so the connection is not trusted again.
    if (sink->scan.finish() == State::Complete) return len;
  }
  sink->ended = true;  // no value can begin, or none came to the declared end
  return 0;
}

// Called often during a transfer, also while no data comes: ends the wait for a declared
// rest of white space that is late. The value is kept; only the connection is given up.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->stopFd >= 0 && net::WaitFirst({sink->stopFd}, 0) == 0) {
    sink->stopped = true;
    return 1;
  }
  if (sink->trailing && Clock::now() - sink->trailFrom >= kTrailWait) {
    sink->ended = true;
    return 1;
  }
  return 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) sink->statusLine = line.substr(0, 256);
  // A blank line ends the header block; a 1xx reply's block is followed by another one.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(sink->h, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) sink->headerEnded = true;
  }
  return size * n;
}

// Opens the connection's socket as libcurl would, keeping the reason of a failure, which
// libcurl itself reports only as a failed connect.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* a) {
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) {
    static_cast<Sink*>(user)->socketErrno = errno;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// Called before each request libcurl sends, on a new connection or on one it reuses. When a
// reused connection dies before any reply, libcurl sends the request again on another one;
// for an exchange that must happen at most once that second request is refused.
int onRequest(void* user, char*, char*, int, int) {
  auto* sink = static_cast<Sink*>(user);
  return ++sink->requests > 1 && sink->once ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// Whether the connection libcurl keeps for the next exchange has been closed by the server or
// holds bytes nobody asked for: then it must not carry a request that may not be repeated.
bool keptConnectionIsStale(CURL* h) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) {
    return false;
  }
  net::Waited p[1] = {{static_cast<int>(fd), static_cast<short>(POLLIN | POLLRDHUP)}};
  return net::WaitReady(p, 0) != 0;
}

// Whether libcurl wanted to send a request that may not be repeated again, because the
// connection it reused died before any reply: refused here, or given up by libcurl itself,
// whose count of such retries runs over the handle's whole life.
bool diedOnReuse(CURLcode rc, const Sink& sink, const char* errbuf) {
  const bool gaveUp =
      rc == CURLE_SEND_ERROR && std::string_view(errbuf).starts_with("Connection died");
  return sink.once && (sink.requests > 1 || gaveUp);
}

// The message of a failed exchange: libcurl's, unless it hides the cause.
std::string failure(CURLcode rc, const Sink& sink, const char* errbuf) {
  if (sink.stopped) return "stopped";
  if (rc == CURLE_COULDNT_CONNECT && sink.socketErrno != 0) {
    return std::string("cannot open a socket: ") + std::strerror(sink.socketErrno);
  }
  if (diedOnReuse(rc, sink, errbuf)) {
    return "the connection closed before a reply (the request is not sent twice)";
  }
  // libcurl holds each header line in a buffer of its limit and reports a longer one only
  // as a failed allocation.
  if (rc == CURLE_OUT_OF_MEMORY && errbuf[0] == '\0' && !sink.headerEnded) {
    return "a reply header line is longer than libcurl's limit of " +
           std::to_string(CURL_MAX_HTTP_HEADER / 1024) + " KiB";
  }
  return errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
}

// `text` with every occurrence of the proxy's password as "***": libcurl's error texts and a
// proxy's reply phrase are outside text that might echo it.
std::string withoutPassword(std::string text, const net::Proxy& proxy) {
  if (const net::ProxyCredentials* creds = proxy.credentials()) creds->password.maskIn(text);
  return text;
}

// Why an exchange through `proxy` failed, in the line protocol's words, where libcurl tells
// that the proxy failed it: the proxy could not be reached, refused the credentials or the
// target (a SOCKS5 reply code, a CONNECT status), or broke off its handshake.
std::optional<std::string> proxyFailure(CURL* h, CURLcode rc, const Sink& sink,
                                        const net::Proxy& proxy, const std::string& target) {
  using net::ProxyFailure;
  auto line = [&](ProxyFailure kind, std::string reason) {
    return net::ProxyErrorLine(proxy, target, net::ProxyError{kind, std::move(reason)});
  };
  if (sink.stopped) return std::nullopt;
  if (rc == CURLE_COULDNT_RESOLVE_PROXY)
    return line(ProxyFailure::Unreachable, "lookup: its name does not resolve");
  if (rc == CURLE_COULDNT_CONNECT && sink.socketErrno == 0) {
    // libcurl connects only to the proxy; the pool is the proxy's to reach.
    long err = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &err);
    return line(ProxyFailure::Unreachable,
                err != 0 ? std::string("connect: ") + std::strerror(static_cast<int>(err))
                         : std::string("connect: failed"));
  }
  long connectCode = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode == 401 || connectCode == 407)
    return line(ProxyFailure::Authentication, "authentication failed");
  if (connectCode != 0 && (connectCode < 200 || connectCode >= 300)) {
    // "HTTP/1.0 500 Unable to connect": the status and the proxy's own phrase.
    std::string_view l = sink.statusLine;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    const std::string code = std::to_string(connectCode);
    std::string reason = code;
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on " " + a temporary.
    std::string needle = " ";
    needle += code;
    needle += ' ';
    if (size_t at = l.find(needle); at != std::string_view::npos) {
      std::string_view phrase = l.substr(at + code.size() + 2, 64);
      while (!phrase.empty() && phrase.front() == ' ') phrase.remove_prefix(1);
      while (!phrase.empty() && phrase.back() == ' ') phrase.remove_suffix(1);
      if (!phrase.empty()) {
        reason += ' ';
        reason += withoutPassword(std::string(phrase), proxy);
      }
    }
    return line(ProxyFailure::RefusedTarget, reason);
  }
  if (rc != CURLE_PROXY) return std::nullopt;
  long px = CURLPX_OK;
  curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &px);
  switch (static_cast<CURLproxycode>(px)) {
    case CURLPX_USER_REJECTED: return line(ProxyFailure::Authentication, "authentication failed");
    case CURLPX_NO_AUTH:
      return line(ProxyFailure::Authentication,
                  proxy.credentials() ? "accepts none of the authentication methods offered "
                                        "(none, user name and password)"
                                      : "authentication required, and -proxy has no user name "
                                        "and password");
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
      return line(ProxyFailure::RefusedTarget, "general SOCKS server failure");
    case CURLPX_REPLY_NOT_ALLOWED:
      return line(ProxyFailure::RefusedTarget, "connection not allowed by ruleset");
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
      return line(ProxyFailure::RefusedTarget, "network unreachable");
    case CURLPX_REPLY_HOST_UNREACHABLE:
      return line(ProxyFailure::RefusedTarget, "host unreachable");
    case CURLPX_REPLY_CONNECTION_REFUSED:
      return line(ProxyFailure::RefusedTarget, "connection refused");
    case CURLPX_REPLY_TTL_EXPIRED: return line(ProxyFailure::RefusedTarget, "TTL expired");
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED:
      return line(ProxyFailure::RefusedTarget, "command not supported");
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED:
      return line(ProxyFailure::RefusedTarget, "address type not supported");
    case CURLPX_REPLY_UNASSIGNED: return line(ProxyFailure::RefusedTarget, "unknown reply code");
    case CURLPX_CLOSED:
      return line(ProxyFailure::Protocol, "closed the connection in the middle of its handshake");
    case CURLPX_BAD_VERSION: return line(ProxyFailure::Protocol, "not a SOCKS5 proxy");
    default: return std::nullopt;
  }
}

// The reply body as its first JSON value, or why it gave none.
errors::Result<std::string> bodyValue(Sink& sink, bool bodyEnded) {
  using State = json::Scanner::State;
  State st = bodyEnded ? sink.scan.finish() : sink.scan.state();
  if (st == State::Complete) return std::move(sink.value);
  if (sink.cut) return errors::Error("reply body reached 16 MiB before its first JSON value ended");
  switch (st) {
    case State::Blank: return errors::Error("reply body holds no JSON value");
    case State::Invalid: return errors::Error("reply body does not begin with a JSON value");
    default: return errors::Error("reply body ended inside its first JSON value");
  }
}

}  // namespace

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HTTPClient::HTTPClient() {
  initCurlOnce();
  h_ = curl_easy_init();
}

HTTPClient::~HTTPClient() {
  if (h_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(h_));
}

std::string HTTPClient::escape(std::string_view text) {
  if (h_ == nullptr) return std::string(text);
  char* e = curl_easy_escape(static_cast<CURL*>(h_), text.data(), static_cast<int>(text.size()));
  if (e == nullptr) return std::string(text);
  std::string out(e);
  curl_free(e);
  return out;
}

void HTTPClient::pin(const std::vector<net::Fingerprint>& pins) {
  if (pins.empty() || h_ == nullptr) return;
  pin_ = std::make_unique<net::PinCheck>(pins);
  pinError_ = pin_->installOnCurl(h_);
}

void HTTPClient::useProxy(const net::Proxy& proxy, const std::string& target) {
  proxy_ = proxy;
  proxyURL_ = proxy.display();
  proxyTarget_ = target;
  if (h_ == nullptr) return;
  CURL* h = static_cast<CURL*>(h_);
  curl_easy_setopt(h, CURLOPT_PROXYTYPE,
                   proxy.kind() == net::ProxyKind::Socks5    ? CURLPROXY_SOCKS5
                   : proxy.kind() == net::ProxyKind::Socks5h ? CURLPROXY_SOCKS5_HOSTNAME
                                                             : CURLPROXY_HTTP);
  // CONNECT for http:// bases too, as the line protocol does, rather than handing the proxy
  // the request itself.
  curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (const net::ProxyCredentials* creds = proxy.credentials()) {
    // libcurl keeps copies of its own; these C strings are wiped at once.
    std::string user(creds->user.reveal()), password(creds->password.reveal());
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, password.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
    explicit_bzero(user.data(), user.size());
    explicit_bzero(password.data(), password.size());
  }
}

errors::Result<HTTPReply> HTTPClient::perform(const std::string& url, bool once, int stopFd) {
  if (pinError_) return *pinError_;
  if (pin_) pin_->reset();
  CURL* h = static_cast<CURL*>(h_);
  HTTPReply reply;
  Sink sink;
  sink.h = h;
  sink.once = once;
  sink.stopFd = stopFd;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Signals are used by the program itself, and time-outs must not rely on them.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kExchangeTimeoutMs);
  // The whole configuration comes from the command line: no proxy from the environment, and
  // with -proxy no host exempted from it (no_proxy).
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_ ? proxyURL_.c_str() : "");
  if (proxy_) curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &sink);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onRequest);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &sink);
  // A request that may not be repeated goes on a connection of its own, used only once, while
  // the kept one looks closed or such a request was lost lately on a reused one: a server may
  // close each connection after its reply without saying so.
  const bool fresh = once && (Clock::now() < freshUntil_ || keptConnectionIsStale(h));
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, fresh ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, nullptr);
  // Once the value is whole, whatever ends the transfer after it does not take the reply.
  const bool valueRead = sink.ended || sink.cut || sink.trailing;
  if (rc != CURLE_OK && !valueRead) {
    if (diedOnReuse(rc, sink, errbuf)) freshUntil_ = Clock::now() + kFreshAfterLoss;
    std::string msg = failure(rc, sink, errbuf);
    if (proxy_) {
      if (auto said = proxyFailure(h, rc, sink, *proxy_, proxyTarget_)) msg = *said;
      msg = withoutPassword(std::move(msg), *proxy_);
    }
    if (auto refused = pin_ ? pin_->mismatch() : std::nullopt) msg = *refused;
    return errors::Error(static_cast<errors::ErrorCode>(rc), std::move(msg));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = bodyValue(sink, rc == CURLE_OK);
  return reply;
}

errors::Result<HTTPReply> HTTPClient::get(const std::string& url, int stopFd) {
  if (h_ == nullptr) return errors::Error("no HTTP client");
  curl_easy_setopt(static_cast<CURL*>(h_), CURLOPT_HTTPGET, 1L);
  return perform(url, false, stopFd);
}

errors::Result<HTTPReply> HTTPClient::post(const std::string& url, std::string_view body,
                                           const std::string& contentType) {
  if (h_ == nullptr) return errors::Error("no HTTP client");
  CURL* h = static_cast<CURL*>(h_);
  curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  auto r = perform(url, true);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_slist_free_all(headers);
  return r;
}

bool speaksNoHTTP(const errors::Error& e) {
  // What libcurl reports when the reply does not begin with an HTTP status line.
  return e.code() == CURLE_UNSUPPORTED_PROTOCOL || e.code() == CURLE_WEIRD_SERVER_REPLY;
}

std::string stripTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace tarnwick
