// The pool side's start: the pool options checked from the command line's values, and the
// pool thread that mines for them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/tarnwick/options.h"
#include "cmd/tarnwick/pool/endpoint.h"
#include "common/errors/result.h"
#include "net/proxy.h"
#include "net/tls.h"

namespace tarnwick {

class Miner;

// The pool side of the options, checked: the endpoint list of the mode in use, the pins and
// the proxy.
struct PoolOptions {
  std::vector<Endpoint> pools;      // -pool, when -http is not given
  std::vector<Endpoint> http;       // -http, when given
  net::TLSConfig tls;               // -tls-fingerprint
  std::optional<net::Proxy> proxy;  // -proxy, when given: every connection goes through it
};

// The pool options, or the option error line (without line feed) for an endpoint that can
// never work, a bad fingerprint (an empty one included), fingerprints given where no
// endpoint is a TLS one, or then a -proxy value that does not read (proxyOption). Only the
// endpoints of the mode in use are read: -http when it is given, else -pool (see parsePoolList
// and parseHTTPList).
errors::Result<PoolOptions> poolOptions(const Options& options);

// The error line of poolOptions, or nothing.
std::optional<std::string> endpointError(const Options& options);

// The -proxy value read, nothing when it is empty, or the option error line (without line
// feed), which quotes the value without its credentials: `invalid -proxy value
// "socks5://***@h:x": the port is a number from 1 to 65535`.
errors::Result<std::optional<net::Proxy>> proxyOption(const Options& options);

// Starts the pool side for the checked pool options: the pool thread (runPool), which makes
// the sessions; each session starts its own submitter. With a proxy it first logs
// "connecting through proxy socks5h://127.0.0.1:1080" (the URL without its credentials). Gives
// the error when the system refuses the thread.
errors::MaybeError startPool(Miner& m, PoolOptions pool, std::string user, std::string worker);

}  // namespace tarnwick
