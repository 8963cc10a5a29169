// Proxies for the pool connections: the -proxy URL read into a value, and the two handshakes
// (SOCKS5 with its user name and password, HTTP CONNECT with Basic authentication) as machines
// without I/O. A machine takes the bytes received and gives the bytes to send; the dial that
// drives it owns the socket, the deadline and the stop descriptor, and a fuzz target can feed
// it anything.
//
// The credentials have no text form: Proxy::display() and Proxy::name() never hold them, no
// error text holds them, and the bytes leave only through Secret::reveal() into a handshake
// (or libcurl's proxy options).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/result.h"
#include "net/net.h"

namespace tarnwick::net {

// Bytes that must not reach any output: no operator<<, no conversion to text. They are wiped
// when the value goes.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string bytes) : bytes_(std::move(bytes)) {}
  Secret(const Secret&) = default;
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();
  // The bytes, for the wire only (a handshake's request, libcurl's option).
  std::string_view reveal() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // Writes "***" over every occurrence of the bytes in `text` (outside text that may echo
  // them: a proxy's reply, libcurl's error texts). An empty secret leaves it as it is.
  void maskIn(std::string& text) const;

 private:
  void wipe();
  std::string bytes_;
};

// The user name and password of a proxy, percent-decoded.
struct ProxyCredentials {
  Secret user;
  Secret password;
};

enum class ProxyKind {
  Socks5,   // socks5://: the miner resolves the pool's name and sends an address
  Socks5h,  // socks5h://: the name is sent, the proxy resolves it
  HTTP,     // http://: HTTP CONNECT, the proxy resolves the name
};

// A proxy read from a -proxy URL.
class Proxy {
 public:
  ProxyKind kind() const { return kind_; }
  // A host name, or an address literal without brackets.
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  // The credentials, or nullptr when the URL has none.
  const ProxyCredentials* credentials() const { return creds_ ? &*creds_ : nullptr; }
  // Whether the proxy resolves the pool's name (socks5h, http); for socks5 the dial resolves
  // it and gives the handshake an address.
  bool resolvesNames() const { return kind_ != ProxyKind::Socks5; }
  // "host:port" ("[v6]:port" for an IPv6 address): what to dial.
  std::string address() const;
  // The URL without its credentials: "socks5h://127.0.0.1:1080". The start-up line's text
  // (escaped where it is written), and the proxy URL to give libcurl beside its user name and
  // password options.
  std::string display() const;

 private:
  friend errors::Result<Proxy> ParseProxy(std::string_view text);
  ProxyKind kind_ = ProxyKind::Socks5;
  std::string host_;
  uint16_t port_ = 0;
  std::optional<ProxyCredentials> creds_;
};

// Reads "socks5://[USER:PASS@]HOST:PORT", "socks5h://..." or "http://..." (the scheme in any
// letter case, a trailing "/" allowed, HOST an IPv6 address in brackets). USER and PASS are
// percent-decoded; USER is not empty, and %00 is refused (libcurl takes C strings). A SOCKS5
// user name and password are 1 to 255 bytes each; an HTTP user name holds no colon. The
// error's message is the reason alone ("the port is a number from 1 to 65535"), never the
// credentials: see WithoutCredentials for quoting the value.
errors::Result<Proxy> ParseProxy(std::string_view text);

// The text of a proxy URL with everything between "://" (or its start) and the last "@" as
// "***", for quoting a value that did not read: "socks5://***@host:x".
std::string WithoutCredentials(std::string_view text);

// Why a proxy did not give the tunnel, as a kind for the caller's choice of line and the
// reason in words (raw outside text, escaped where a line shows it; never the password).
enum class ProxyFailure {
  Unreachable,     // the proxy itself could not be reached (the dial's own reason)
  TimedOut,        // the proxy did not finish the handshake in time (the dial's own reason)
  Authentication,  // the proxy refused the credentials, or wants some and none were given
  RefusedTarget,   // the proxy would not connect to the pool: "host unreachable", "403 Forbidden"
  Protocol,        // the proxy's bytes were not the protocol's, or it closed in the middle
};

struct ProxyError {
  ProxyFailure kind;
  std::string reason;
};

// The line for a failure: "proxy 127.0.0.1:1080: authentication failed", and for a refused
// target "proxy 127.0.0.1:1080 refused the connection to pool.example.org:3341: host
// unreachable". `target` is the pool endpoint as its user wrote it. The text is raw, as every
// error's: the line that shows it escapes it.
std::string ProxyErrorLine(const Proxy& proxy, std::string_view target, const ProxyError& e);

// Where the proxy is to connect: a host name or an address literal (no brackets), and a port.
struct ProxyTarget {
  std::string host;
  uint16_t port = 0;
};

// One handshake with a proxy, from the first byte sent to the start of the tunnel. The driver
// loops on step(): Send: write output() and call sent(); Receive: read at most wanted() bytes
// (or peek at more) and call received(), or closed() at the end of the stream; Done: the
// socket is the tunnel; Failed: error() says why. The machine never takes a byte past its
// reply: received() tells how many it took, and the rest (bytes the pool sent early) belongs
// to the tunnel.
class ProxyHandshake {
 public:
  enum class Step { Send, Receive, Done, Failed };
  virtual ~ProxyHandshake();
  ProxyHandshake(const ProxyHandshake&) = delete;
  ProxyHandshake& operator=(const ProxyHandshake&) = delete;

  Step step() const;
  // The bytes to send now (empty unless step() is Send). They may hold the credentials.
  std::string_view output() const { return out_; }
  // `n` bytes of output() went out.
  void sent(size_t n);
  // Hands over bytes received; gives how many of them the handshake took (none once it is
  // done or failed).
  size_t received(std::string_view bytes);
  // The proxy ended the stream.
  void closed();
  // At most this many bytes can be taken without reading past the reply (at least 1 while
  // step() is Receive), so that a driver without peeking reads no byte of the tunnel.
  virtual size_t wanted() const = 0;
  // Why it failed (meaningful when step() is Failed).
  const ProxyError& error() const { return *err_; }

 protected:
  ProxyHandshake() = default;
  // Takes one byte of the reply; the machine is receiving and neither done nor failed.
  virtual void take(unsigned char byte) = 0;
  // What "closed" means where the machine stands.
  virtual ProxyError closedError() const = 0;
  void queue(std::string_view bytes) { out_ += bytes; }
  void fail(ProxyFailure kind, std::string reason);
  void finish() { done_ = true; }
  // The password, never to be shown: outside() writes "***" for it.
  void hide(const Secret& password) { hidden_ = password; }
  // The proxy's own text for a reason: the password (a proxy may echo it back) as "***", the
  // first `max` bytes of the rest, raw, in double quotes when `quoted`.
  std::string outside(std::string_view text, size_t max, bool quoted) const;

 private:
  Secret hidden_;
  std::string out_;  // wiped as it is sent: it may hold the credentials
  bool done_ = false;
  std::optional<ProxyError> err_;
};

// The handshake for `proxy` to `target`: SOCKS5 (greeting; RFC 1929 user name and password
// when the proxy has credentials; CONNECT with an IPv4 or IPv6 address, or the name when the
// target is not an address literal) or HTTP CONNECT (with a Basic Proxy-Authorization). The
// first bytes to send are queued. An error when the target cannot be sent: a name longer than
// 255 bytes, or a character outside letters, digits, ".", "-" and "_".
errors::Result<std::unique_ptr<ProxyHandshake>> StartProxyHandshake(const Proxy& proxy,
                                                                    const ProxyTarget& target);

// Opens a TCP connection to the pool at `hostport` ("host:port", "[v6]:port") through `proxy`:
// dials the proxy (DialTCP), then runs the handshake on the socket, every wait in WaitSocket
// under one deadline (`timeout` from now) and `stopFd`. Reads take at most what the handshake
// wants, so the pool's first bytes stay in the socket for the tunnel's reader. For socks5 the
// pool's name is resolved here and its addresses are tried in turn while the proxy refuses
// them; for socks5h and http the name is sent. Every error is one line that names the proxy
// (ProxyErrorLine), never the credentials: "proxy 127.0.0.1:1080: authentication failed",
// "proxy 127.0.0.1:1080: connect: Connection refused", "proxy 127.0.0.1:1080: handshake timed
// out after 15s", "proxy 127.0.0.1:1080: stopped"; only a failed lookup of the pool's name
// (socks5) is DialTCP's own "lookup HOST:PORT: REASON". The pool is never dialled directly.
errors::Result<std::unique_ptr<Conn>> DialViaProxy(const Proxy& proxy, const std::string& hostport,
                                                   std::chrono::milliseconds timeout, int stopFd);

// The longest HTTP reply header read (interim 1xx replies included) before the handshake
// fails rather than grows.
inline constexpr size_t kMaxProxyReplyHeader = 16 * 1024;

}  // namespace tarnwick::net
