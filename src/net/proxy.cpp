#include "net/proxy.h"

#include <arpa/inet.h>
#include <string.h>

#include <array>
#include <cctype>
#include <span>
#include <utility>

#include "common/base64.h"
#include "common/printable.h"

namespace tarnwick::net {

// ---- Secret ----

Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
  }
  return *this;
}

Secret::~Secret() { wipe(); }

// The whole buffer, also what lies beyond the size (a moved-from short string keeps its bytes
// in place), then empty.
void Secret::wipe() {
  bytes_.resize(bytes_.capacity());
  explicit_bzero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

void Secret::maskIn(std::string& text) const {
  if (bytes_.empty()) return;
  for (size_t at = text.find(bytes_); at != std::string::npos; at = text.find(bytes_, at + 3))
    text.replace(at, bytes_.size(), "***");
}

namespace {

bool isIPv4(const std::string& s) {
  unsigned char buf[4];
  return inet_pton(AF_INET, s.c_str(), buf) == 1;
}

bool isIPv6(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// A host name as the proxies take it: letters, digits, ".", "-" and "_", 1 to 255 bytes.
bool isHostName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
      return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986 percent-decoding: "%" and two hex digits stand for that byte, everything else for
// itself. Nothing when a "%" begins no such escape.
std::optional<Secret> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    const int hi = i + 2 < s.size() ? hexDigit(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      Secret wiped(std::move(out));  // the bytes decoded so far go the way of a secret
      return std::nullopt;
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return Secret(std::move(out));
}

std::string hostPort(const std::string& host, uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

// ---- Proxy and its URL ----

std::string Proxy::address() const { return hostPort(host_, port_); }

std::string Proxy::display() const {
  const char* scheme = kind_ == ProxyKind::Socks5    ? "socks5://"
                       : kind_ == ProxyKind::Socks5h ? "socks5h://"
                                                     : "http://";
  return scheme + address();
}

std::string WithoutCredentials(std::string_view text) {
  size_t sep = text.find("://");
  size_t from = sep == std::string_view::npos ? 0 : sep + 3;
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(text);
  return std::string(text.substr(0, from)) + "***" + std::string(text.substr(at));
}

errors::Result<Proxy> ParseProxy(std::string_view text) {
  using errors::Error;
  const Error expected("expected socks5://, socks5h:// or http:// and [USER:PASS@]HOST:PORT");
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return expected;
  Proxy p;
  const std::string scheme = lower(text.substr(0, sep));
  if (scheme == "socks5") {
    p.kind_ = ProxyKind::Socks5;
  } else if (scheme == "socks5h") {
    p.kind_ = ProxyKind::Socks5h;
  } else if (scheme == "http") {
    p.kind_ = ProxyKind::HTTP;
  } else if (scheme == "socks4" || scheme == "socks4a") {
    return Error("SOCKS4 is not supported: use socks5:// or socks5h://");
  } else if (scheme == "https") {
    return Error("TLS to the proxy (https://) is not supported: use http://");
  } else {
    return Error("the scheme " + QuoteText(scheme) +
                 " is not supported: use socks5://, socks5h:// or http://");
  }
  std::string_view rest = text.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);

  // The credentials run to the last "@": a password with a bare "@" still reads.
  std::string_view hp = rest;
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    hp = rest.substr(at + 1);
    size_t colon = info.find(':');
    if (colon == std::string_view::npos) return Error("expected USER:PASS@ before the host");
    std::optional<Secret> user = percentDecode(info.substr(0, colon));
    std::optional<Secret> pass = percentDecode(info.substr(colon + 1));
    if (!user || !pass)
      return Error(
          "a % in the user name or password begins an escape of two hex digits (%25 for %)");
    if (user->reveal().find('\0') != std::string_view::npos ||
        pass->reveal().find('\0') != std::string_view::npos)
      return Error("the user name or password holds a NUL byte (%00)");
    if (user->empty()) return Error("the user name is empty");
    if (p.kind_ != ProxyKind::HTTP && (user->size() > 255 || pass->empty() || pass->size() > 255))
      return Error("a SOCKS5 user name and password are 1 to 255 bytes each");
    if (p.kind_ == ProxyKind::HTTP && user->reveal().find(':') != std::string_view::npos)
      return Error("an HTTP proxy's user name cannot hold a colon (%3A)");
    p.creds_ = ProxyCredentials{std::move(*user), std::move(*pass)};
  }

  if (hp.find_first_of("/?#") != std::string_view::npos)
    return Error("expected nothing after the port");
  std::string_view host, port;
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return Error("an IPv6 address in brackets lacks its ]");
    host = hp.substr(1, close - 1);
    std::string_view after = hp.substr(close + 1);
    if (after.empty() || after[0] != ':') return Error("expected HOST:PORT (the port is needed)");
    port = after.substr(1);
    if (!isIPv6(std::string(host)))
      return Error("the host in brackets is not an IPv6 address: " + QuoteText(host));
  } else {
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return Error("expected HOST:PORT (the port is needed)");
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return Error("write an IPv6 address in brackets, as in [::1]:1080");
    if (host.empty()) return Error("the host is empty");
    if (!isHostName(host))
      return Error("the host " + QuoteText(host) + " is not a host name or address");
  }
  const std::optional<uint16_t> n = ParsePort(port);
  if (!n) return Error("the port is a number from 1 to 65535");
  p.host_ = std::string(host);
  p.port_ = *n;
  return p;
}

std::string ProxyErrorLine(const Proxy& proxy, std::string_view target, const ProxyError& e) {
  if (e.kind == ProxyFailure::RefusedTarget)
    return "proxy " + proxy.address() + " refused the connection to " + std::string(target) + ": " +
           e.reason;
  return "proxy " + proxy.address() + ": " + e.reason;
}

// ---- The machine's frame ----

ProxyHandshake::~ProxyHandshake() { explicit_bzero(out_.data(), out_.size()); }

ProxyHandshake::Step ProxyHandshake::step() const {
  if (err_) return Step::Failed;
  if (!out_.empty()) return Step::Send;
  return done_ ? Step::Done : Step::Receive;
}

void ProxyHandshake::sent(size_t n) {
  n = std::min(n, out_.size());
  explicit_bzero(out_.data(), n);
  out_.erase(0, n);
}

size_t ProxyHandshake::received(std::string_view bytes) {
  size_t taken = 0;
  while (taken < bytes.size() && !done_ && !err_) take(static_cast<unsigned char>(bytes[taken++]));
  return taken;
}

void ProxyHandshake::closed() {
  if (!done_ && !err_) err_ = closedError();
}

void ProxyHandshake::fail(ProxyFailure kind, std::string reason) {
  if (!err_) err_ = ProxyError{kind, std::move(reason)};
  explicit_bzero(out_.data(), out_.size());
  out_.clear();
}

std::string ProxyHandshake::outside(std::string_view text, size_t max, bool quoted) const {
  std::string t(text);
  hidden_.maskIn(t);
  explicit_bzero(t.data() + std::min(max, t.size()), t.size() - std::min(max, t.size()));
  t.resize(std::min(max, t.size()));
  return quoted ? "\"" + t + "\"" : t;
}

namespace {

// ---- SOCKS5 (RFC 1928, with RFC 1929's user name and password) ----

class Socks5Handshake final : public ProxyHandshake {
 public:
  Socks5Handshake(const ProxyCredentials* creds, const ProxyTarget& target) {
    if (creds) {
      creds_ = *creds;
      hide(creds->password);
    }
    // CONNECT, reserved, the address: IPv4, IPv6 or a name, then the port.
    request_ = {'\x05', '\x01', '\x00'};
    unsigned char a[16];
    if (inet_pton(AF_INET, target.host.c_str(), a) == 1) {
      request_ += '\x01';
      request_.append(reinterpret_cast<const char*>(a), 4);
    } else if (inet_pton(AF_INET6, target.host.c_str(), a) == 1) {
      request_ += '\x04';
      request_.append(reinterpret_cast<const char*>(a), 16);
    } else {
      request_ += '\x03';
      request_ += static_cast<char>(target.host.size());
      request_ += target.host;
    }
    request_ += static_cast<char>(target.port >> 8);
    request_ += static_cast<char>(target.port & 0xff);
    // The greeting offers "no authentication", and the user name and password when there are
    // credentials: a proxy that needs none may still take the connection.
    queue(creds_ ? std::string_view("\x05\x02\x00\x02", 4) : std::string_view("\x05\x01\x00", 3));
  }

  size_t wanted() const override { return need_ - got_.size(); }

 protected:
  void take(unsigned char b) override {
    got_.push_back(static_cast<char>(b));
    const size_t i = got_.size() - 1;
    switch (phase_) {
      case Phase::Method:
        if (i == 0 && b != 5) return notSocks5();
        if (i == 1) return method(b);
        return;
      case Phase::Auth:
        if (i == 0 && b != 1)
          return fail(ProxyFailure::Protocol,
                      "its reply to the user name and password is not RFC 1929's (version " +
                          std::to_string(b) + ")");
        if (i == 1) {
          if (b != 0) return fail(ProxyFailure::Authentication, "authentication failed");
          return connect();
        }
        return;
      case Phase::Reply: return reply(i, b);
    }
  }

  ProxyError closedError() const override {
    const char* what = phase_ == Phase::Method ? "greeting"
                       : phase_ == Phase::Auth ? "user name and password"
                                               : "connection request";
    return {ProxyFailure::Protocol,
            std::string(got_.empty() ? "closed the connection without a reply to the "
                                     : "closed the connection in the middle of its reply to the ") +
                what};
  }

 private:
  enum class Phase { Method, Auth, Reply };

  void notSocks5() {
    std::string why = "not a SOCKS5 proxy (its reply begins " + outside(got_, 16, true) + ")";
    if (got_[0] == 'H') why = "not a SOCKS5 proxy (it answers in HTTP: use http://)";
    fail(ProxyFailure::Protocol, why);
  }

  void method(unsigned char m) {
    if (m == 0) return connect();
    if (m == 2 && creds_) {
      // RFC 1929: version 1, the user name and the password, each after its length.
      std::string req = "\x01";
      req += static_cast<char>(creds_->user.size());
      req += creds_->user.reveal();
      req += static_cast<char>(creds_->password.size());
      req += creds_->password.reveal();
      queue(req);
      explicit_bzero(req.data(), req.size());
      return next(Phase::Auth, 2);
    }
    if (m == 0xff)
      return creds_ ? fail(ProxyFailure::Authentication,
                           "accepts none of the authentication methods offered (none, user name "
                           "and password)")
                    : fail(ProxyFailure::Authentication,
                           "authentication required, and -proxy has no user name and password");
    fail(ProxyFailure::Protocol,
         "chose the authentication method " + std::to_string(m) + ", which was not offered");
  }

  void connect() {
    queue(request_);
    next(Phase::Reply, 4);
  }

  // Version, reply code, reserved, the bound address's type, the address (its length first for
  // a name) and the port. A refusal is told as soon as its code has come.
  void reply(size_t i, unsigned char b) {
    if (i == 0 && b != 5)
      return fail(ProxyFailure::Protocol,
                  "its reply to the connection request is not SOCKS5's (version " +
                      std::to_string(b) + ")");
    if (i == 1 && b != 0) return fail(ProxyFailure::RefusedTarget, replyText(b));
    if (i == 3) {
      if (b == 1)
        need_ = 4 + 4 + 2;
      else if (b == 4)
        need_ = 4 + 16 + 2;
      else if (b == 3)
        need_ = 5;  // and then the name's length
      else
        return fail(ProxyFailure::Protocol,
                    "its reply has the unknown address type " + std::to_string(b));
    }
    if (i == 4 && got_[3] == 3) need_ = 5 + b + 2;
    if (got_.size() == need_) finish();
  }

  static std::string replyText(unsigned char code) {
    static constexpr std::array<const char*, 9> kText = {"succeeded",
                                                         "general SOCKS server failure",
                                                         "connection not allowed by ruleset",
                                                         "network unreachable",
                                                         "host unreachable",
                                                         "connection refused",
                                                         "TTL expired",
                                                         "command not supported",
                                                         "address type not supported"};
    if (code < kText.size()) return kText[code];
    return "unknown reply code " + std::to_string(code);
  }

  void next(Phase p, size_t need) {
    phase_ = p;
    got_.clear();
    need_ = need;
  }

  std::optional<ProxyCredentials> creds_;
  std::string request_;
  Phase phase_ = Phase::Method;
  std::string got_;
  size_t need_ = 2;
};

// ---- HTTP CONNECT ----

class HTTPConnectHandshake final : public ProxyHandshake {
 public:
  HTTPConnectHandshake(const ProxyCredentials* creds, const ProxyTarget& target) {
    const std::string where = hostPort(target.host, target.port);
    std::string req = "CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n";
    if (creds) {
      hide(creds->password);
      std::string pair =
          std::string(creds->user.reveal()) + ":" + std::string(creds->password.reveal());
      std::string encoded = common::EncodeBase64(
          std::span(reinterpret_cast<const uint8_t*>(pair.data()), pair.size()));
      req += "Proxy-Authorization: Basic " + encoded + "\r\n";
      explicit_bzero(encoded.data(), encoded.size());
      explicit_bzero(pair.data(), pair.size());
    }
    req += "\r\n";
    queue(req);
    explicit_bzero(req.data(), req.size());
  }

  // A line ends at a line feed (a carriage return before it is dropped); the header at an empty
  // line. Mid-line the end is at least two bytes away, at a line's start one.
  size_t wanted() const override { return lineLen_ == 0 || (lineLen_ == 1 && lastCR_) ? 1 : 2; }

 protected:
  void take(unsigned char b) override {
    if (++total_ > kMaxProxyReplyHeader)
      return fail(ProxyFailure::Protocol, "its reply header is longer than " +
                                              std::to_string(kMaxProxyReplyHeader) + " bytes");
    if (b != '\n') {
      if (first_ && line_.size() < 256) line_.push_back(static_cast<char>(b));
      ++lineLen_;
      lastCR_ = b == '\r';
      // "HTTP/" first, or it is not an HTTP reply: told at the first byte that differs.
      static constexpr std::string_view kPrefix = "HTTP/";
      if (first_ && lineLen_ <= kPrefix.size() && b != kPrefix[lineLen_ - 1])
        fail(ProxyFailure::Protocol,
             "not an HTTP proxy (its reply begins " + outside(line_, 16, true) + ")");
      return;
    }
    const bool empty = lineLen_ == 0 || (lineLen_ == 1 && lastCR_);
    lineLen_ = 0;
    lastCR_ = false;
    if (first_) {
      first_ = false;
      return statusLine();
    }
    if (!empty) return;
    if (interim_) {  // a 1xx reply: the real one follows
      interim_ = false;
      first_ = true;
      line_.clear();
      return;
    }
    finish();
  }

  ProxyError closedError() const override {
    return {ProxyFailure::Protocol, total_ == 0
                                        ? "closed the connection without a reply to CONNECT"
                                        : "closed the connection in the middle of its reply"};
  }

 private:
  // "HTTP/1.1 200 Connection established": the version, a space, three digits, then the end or a
  // space and the reason phrase.
  void statusLine() {
    std::string_view l = line_;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    size_t sp = l.find(' ');
    std::string_view code = sp == std::string_view::npos ? std::string_view() : l.substr(sp + 1, 3);
    const bool ok = code.size() == 3 && std::isdigit(static_cast<unsigned char>(code[0])) &&
                    std::isdigit(static_cast<unsigned char>(code[1])) &&
                    std::isdigit(static_cast<unsigned char>(code[2])) &&
                    (l.size() == sp + 4 || l[sp + 4] == ' ');
    if (!ok)
      return fail(ProxyFailure::Protocol,
                  "its reply's status line is not HTTP's: " + outside(l, 64, true));
    const int status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    if (status >= 100 && status < 200) {
      interim_ = true;
      return;
    }
    if (status >= 200 && status < 300) return;  // the header's other lines follow
    if (status == 401 || status == 407)
      return fail(ProxyFailure::Authentication, "authentication failed");
    std::string_view phrase = l.size() > sp + 4 ? l.substr(sp + 5) : std::string_view();
    fail(ProxyFailure::RefusedTarget, statusText(status, outside(phrase, 64, false)));
  }

  // "500 Unable to connect": the status and the proxy's own phrase, which often says more than
  // the status's name (tinyproxy's refusals have phrases of their own); the name where the
  // reply has no phrase, as in "502 Bad Gateway".
  static std::string statusText(int status, std::string_view phrase) {
    static constexpr std::pair<int, const char*> kWords[] = {
        {400, "Bad Request"},           {403, "Forbidden"},       {404, "Not Found"},
        {405, "Method Not Allowed"},    {408, "Request Timeout"}, {429, "Too Many Requests"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"},   {504, "Gateway Timeout"}};
    std::string out = std::to_string(status);
    while (!phrase.empty() && phrase.front() == ' ') phrase.remove_prefix(1);
    while (!phrase.empty() && phrase.back() == ' ') phrase.remove_suffix(1);
    if (!phrase.empty()) return out + " " + std::string(phrase);
    for (const auto& [s, words] : kWords)
      if (s == status) return out + " " + words;
    return out;
  }

  std::string line_;  // the status line (its first 256 bytes)
  size_t lineLen_ = 0;
  bool lastCR_ = false;
  bool first_ = true;  // the status line is being read
  bool interim_ = false;
  size_t total_ = 0;
};

}  // namespace

errors::Result<std::unique_ptr<ProxyHandshake>> StartProxyHandshake(const Proxy& proxy,
                                                                    const ProxyTarget& target) {
  if (!isIPv4(target.host) && !isIPv6(target.host) && !isHostName(target.host))
    return errors::Error("the pool's host \"" + target.host + "\"" +
                         " cannot be sent to a proxy: a name is 1 to 255 letters, digits, "
                         "\".\", \"-\" or \"_\"");
  if (target.port == 0) return errors::Error("the pool's port 0 cannot be sent to a proxy");
  std::unique_ptr<ProxyHandshake> h;
  if (proxy.kind() == ProxyKind::HTTP)
    h = std::make_unique<HTTPConnectHandshake>(proxy.credentials(), target);
  else
    h = std::make_unique<Socks5Handshake>(proxy.credentials(), target);
  return h;
}

}  // namespace tarnwick::net
