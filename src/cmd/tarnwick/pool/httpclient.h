// The HTTP client of the pool protocol: one libcurl easy handle with a whole-exchange
// time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/result.h"
#include "net/proxy.h"
#include "net/tls.h"

namespace tarnwick {

// A reply of the pool: the status and the body's first JSON value, byte for byte, or why the
// body gave none (it ended first, held only white space, began with something else, or
// reached `HTTPClient::maxBody` bytes first).
struct HTTPReply {
  long status = 0;
  errors::Result<std::string> body = std::string();
};

// libcurl's global set-up. The first call must come before any other thread runs (main calls it
// before it starts the pool client); later calls do nothing. It may open files (TLS settings),
// so it runs after main has checked the standard descriptors, not during static initialisation.
void initCurlOnce();

// One HTTP client handle with a 15-second time-out on each whole exchange. A handle serves
// one thread at a time; each thread that talks to the pool makes its own.
class HTTPClient {
 public:
  // A body is read until its first JSON value ends, and at most this many bytes of it.
  static constexpr size_t kMaxBody = size_t{16} << 20;

  HTTPClient();
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // GET `url`; an error when no reply came (refused, unreachable, timed out, bad URL). The
  // transfer ends as soon as the body's first JSON value has arrived; a connection is used
  // again only when nothing but white space (a little of it) follows that value to the
  // body's declared end. A request that found a reused connection dead may be sent again.
  // `stopFd` readable (checked about once a second) ends the exchange with "stopped".
  errors::Result<HTTPReply> get(const std::string& url, int stopFd = -1);
  // POST `body` to `url` with the given content type; errors and replies as for get, but the
  // request goes out at most once: when the connection dies after it was sent, the exchange
  // fails, as the server may have acted on it.
  errors::Result<HTTPReply> post(const std::string& url, std::string_view body,
                                 const std::string& contentType);
  // `text` percent-encoded for use in a query.
  std::string escape(std::string_view text);
  // With pins, every https peer is trusted by its certificate's fingerprint alone (PinCheck);
  // without, by libcurl's CA and host name checks.
  void pin(const std::vector<net::Fingerprint>& pins);
  // Every exchange from now on goes through `proxy` (libcurl's own SOCKS5 and HTTP CONNECT,
  // tunnelled for http:// too), never directly, whatever the environment says. A failure of
  // the proxy is said as the line protocol's dial says it: "proxy 127.0.0.1:1080:
  // authentication failed", "proxy 127.0.0.1:1080 refused the connection to TARGET: host
  // unreachable", `target` being the pool's host:port. No error text holds the password.
  void useProxy(const net::Proxy& proxy, const std::string& target);

 private:
  errors::Result<HTTPReply> perform(const std::string& url, bool once, int stopFd = -1);
  void* h_;  // CURL*
  std::unique_ptr<net::PinCheck> pin_;
  errors::MaybeError pinError_;
  std::optional<net::Proxy> proxy_;
  std::string proxyURL_;  // proxy_'s URL without its credentials, as libcurl takes it
  std::string proxyTarget_;
  // Until then, each POST goes on a new connection that is not kept.
  std::chrono::steady_clock::time_point freshUntil_;
};

// Whether a failed exchange reached a server that does not speak HTTP (its reply has no
// status line).
bool speaksNoHTTP(const errors::Error& e);

// `url` without its trailing "/" characters (all of them).
std::string stripTrailingSlashes(std::string url);

}  // namespace tarnwick
