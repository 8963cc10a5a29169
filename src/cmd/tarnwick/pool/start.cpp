#include "cmd/tarnwick/pool/start.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "cmd/tarnwick/miner.h"
#include "cmd/tarnwick/pool/failover.h"
#include "cmd/tarnwick/pool/http_session.h"
#include "cmd/tarnwick/pool/line_session.h"
#include "cmd/tarnwick/thread.h"
#include "common/printable.h"

namespace tarnwick {

errors::Result<PoolOptions> poolOptions(const Options& o) {
  PoolOptions p;
  auto list = o.http.empty() ? parsePoolList(o.pool) : parseHTTPList(o.http);
  if (!list.ok()) return list.error();
  std::vector<Endpoint>& inUse = o.http.empty() ? p.pools : p.http;
  inUse = std::move(list).value();
  if (o.tlsFingerprint) {
    auto pins = net::ParseFingerprints(*o.tlsFingerprint);
    if (!pins.ok()) return pins.error();
    p.tls.pins = std::move(pins).value();
    // A pin that no connection would check would let the miner log in over plain TCP while
    // its user believes the pool's certificate is pinned.
    if (std::none_of(inUse.begin(), inUse.end(), [](const Endpoint& e) { return e.tls; }))
      return errors::Error(o.http.empty()
                               ? "-tls-fingerprint applies only to TLS endpoints, and -pool has "
                                 "none (stratum+ssl://, stratum+tls:// or stratum+tcps://)"
                               : "-tls-fingerprint applies only to TLS endpoints, and -http has "
                                 "none (https://)");
  }
  auto proxy = proxyOption(o);
  if (!proxy.ok()) return proxy.error();
  p.proxy = std::move(proxy).value();
  return p;
}

std::optional<std::string> endpointError(const Options& o) {
  auto p = poolOptions(o);
  if (p.ok()) return std::nullopt;
  return p.error().message();
}

errors::Result<std::optional<net::Proxy>> proxyOption(const Options& o) {
  if (o.proxy.empty()) return std::optional<net::Proxy>();
  auto p = net::ParseProxy(o.proxy);
  if (!p.ok())
    return errors::Error("invalid -proxy value " + QuoteText(net::WithoutCredentials(o.proxy)) +
                         ": " + p.error().message());
  return std::optional<net::Proxy>(std::move(p).value());
}

errors::MaybeError startPool(Miner& m, PoolOptions pool, std::string user, std::string worker) {
  // Lives as long as the process: the pool thread uses it and is never joined.
  auto plan = std::make_shared<PoolPlan>();
  // Lives as long as the process too: every session made dials through it.
  std::shared_ptr<const net::Proxy> proxy;
  if (pool.proxy) {
    proxy = std::make_shared<const net::Proxy>(std::move(*pool.proxy));
    m.logf("connecting through proxy %s", EscapeText(proxy->display()).c_str());
  }
  if (!pool.http.empty()) {
    plan->endpoints = std::move(pool.http);
    // One session per base, kept for the process: its clients keep their connections.
    auto sessions = std::make_shared<std::vector<std::shared_ptr<HTTPSession>>>();
    for (size_t i = 0; i < plan->endpoints.size(); ++i)
      sessions->push_back(std::make_shared<HTTPSession>(m, plan->endpoints, i, pool.tls, user,
                                                        worker, proxy.get()));
    plan->session = [sessions](size_t i) -> std::shared_ptr<Session> { return (*sessions)[i]; };
  } else {
    plan->endpoints = std::move(pool.pools);
    plan->session = [&m, plan = plan.get(), tls = pool.tls, user, worker, proxy](size_t i) {
      return std::shared_ptr<Session>(
          std::make_shared<LineSession>(m, plan->endpoints, i, tls, user, worker, proxy.get()));
    };
  }
  auto runner = startThread("the pool client thread", [&m, plan] { runPool(m, *plan); });
  if (!runner.ok()) return runner.error();
  runner.value().detach();
  return std::nullopt;
}

}  // namespace tarnwick
