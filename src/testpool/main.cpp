// tarnwick-testpool: a small mining pool for trying the miner out on one machine. It speaks the
// line protocol and HTTP work polling on the loopback interface, hands out jobs made from a
// real block header at an easy share target, checks every share with the project's own proof
// of work, and prints one line per event and a summary at the end.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/net.h"
#include "net/tls.h"
#include "net/wait.h"
#include "testpool/config.h"
#include "testpool/http_server.h"
#include "testpool/io.h"
#include "testpool/line_server.h"
#include "testpool/pool.h"
#include "testpool/server.h"
#include "testpool/tls_server.h"

namespace tarnwick::testpool {
namespace {

constexpr int maxClients = 64;  // connections at a time, over every port

void announce(const PoolJob& job) {
  say("job %s height=%llu share_target=%s block_target=%s", job.id.c_str(),
      static_cast<unsigned long long>(job.height), job.shareTargetText.c_str(),
      job.blockTargetText.c_str());
}

int run(int argc, char** argv) {
  Args args = parseArgs(argc, argv);
  if (!args.config) return args.status;
  const Config& cfg = *args.config;
  auto made = Pool::Make(cfg.shareTarget, cfg.blockTarget);
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 2;
  }
  Pool& pool = *made.value();

  // The stop signals are taken before any thread starts, so that every thread inherits the
  // mask; a write to a standard output that went away must not end the pool either.
  errors::Result<net::StopSignals> madeSignals = net::StopSignals::make();
  if (!madeSignals.ok()) {
    std::fprintf(stderr, "cannot start: %s\n", madeSignals.error().message().c_str());
    return 1;
  }
  net::StopSignals stopSignals = std::move(madeSignals).value();
  errors::Result<net::Ticker> madeTicker = net::Ticker::make(std::chrono::seconds(cfg.jobInterval));
  if (!madeTicker.ok()) {
    std::fprintf(stderr, "cannot start: %s\n", madeTicker.error().message().c_str());
    return 1;
  }
  net::Ticker jobTicker = std::move(madeTicker).value();
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<net::TLSServer> tls;
  if (cfg.tlsPort >= 0) {
    auto server = makeTLSServer(cfg.tlsCert, cfg.tlsKey);
    if (!server.ok()) {
      std::fprintf(stderr, "%s\n", server.error().message().c_str());
      return 1;
    }
    tls = std::move(server).value();
  }
  if (!net::isIPLiteral(cfg.host)) {
    std::fprintf(stderr, "--host takes an IP address, not %s\n", cfg.host.c_str());
    return 1;
  }
  // Bound at once, so that the ports are known and no other program takes them; listened on
  // only after --refuse-for, until which a connection attempt is refused.
  const bool listenNow = cfg.refuseFor == 0;
  LineServer lineServer(pool, cfg.dropAfter);
  HTTPServer httpServer(pool);
  struct Port {
    std::unique_ptr<net::Listener> listener;
    Serve serve;
  };
  std::vector<Port> ports;  // line, HTTP, then TLS when asked for
  auto bind = [&](int port, Serve serve) {
    auto l = net::listenTCP(cfg.host, port, listenNow);
    if (!l.ok()) {
      std::fprintf(stderr, "%s\n", l.error().message().c_str());
      return false;
    }
    ports.push_back({std::move(l).value(), std::move(serve)});
    return true;
  };
  if (!bind(cfg.port,
            [&](std::unique_ptr<net::Conn> c, const std::string& peer, Clock::time_point accepted) {
              lineServer.serve(std::move(c), peer, "line", lineServer.closeAt(accepted));
            }))
    return 1;
  if (!bind(cfg.httpPort, [&](std::unique_ptr<net::Conn> c, const std::string& peer,
                              Clock::time_point) { httpServer.serve(std::move(c), peer); }))
    return 1;
  if (tls && !bind(cfg.tlsPort, [&](std::unique_ptr<net::Conn> c, const std::string& peer,
                                    Clock::time_point accepted) {
        serveTLS(*tls, lineServer, std::move(c), peer, accepted);
      }))
    return 1;

  std::string shown = cfg.host.find(':') != std::string::npos ? "[" + cfg.host + "]" : cfg.host;
  announce(*pool.newJob());
  std::string tlsText;
  if (tls)
    tlsText = " tls=" + shown + ":" + std::to_string(ports[2].listener->port()) +
              " sha256=" + net::fingerprintText(tls->fingerprint());
  say("listening line=%s:%d http=%s:%d%s", shown.c_str(), ports[0].listener->port(), shown.c_str(),
      ports[1].listener->port(), tlsText.c_str());

  Acceptor acceptor(maxClients);
  // Once an accept thread runs, the servers must outlive it: a failure exits at once.
  auto open = [&]() -> bool {
    for (Port& p : ports) {
      tarnwick::errors::MaybeError err;
      if (!listenNow) err = p.listener->listen();
      if (!err) err = acceptor.start(*p.listener, std::move(p.serve));
      if (err) {
        std::fprintf(stderr, "%s\n", err->message().c_str());
        return false;
      }
    }
    return true;
  };
  const auto start = Clock::now();
  std::optional<Clock::time_point> openAt, endAt;
  if (cfg.refuseFor > 0)
    openAt = start + std::chrono::seconds(cfg.refuseFor);
  else if (!open())
    std::_Exit(1);
  if (cfg.duration > 0) endAt = start + std::chrono::seconds(cfg.duration);

  for (;;) {
    const auto now = Clock::now();
    if (endAt && now >= *endAt) break;
    if (openAt && now >= *openAt) {
      openAt.reset();
      if (!open()) std::_Exit(1);
      say("accepting connections");
    }
    int timeout = -1;
    if (openAt || endAt)
      timeout = net::msUntil(std::min(openAt.value_or(Clock::time_point::max()),
                                      endAt.value_or(Clock::time_point::max())));
    int ready = net::waitFirst({stopSignals.fd(), jobTicker.fd()}, timeout);
    if (ready == 0) break;
    if (ready == 1) {
      jobTicker.consume();
      auto job = pool.newJob();
      announce(*job);
      lineServer.broadcast(*job);
    }
  }
  Totals t = pool.totals();
  say("summary: jobs=%llu logins=%llu shares=%llu accepted=%llu rejected=%llu blocks=%llu",
      static_cast<unsigned long long>(t.jobs), static_cast<unsigned long long>(t.logins),
      static_cast<unsigned long long>(t.shares), static_cast<unsigned long long>(t.accepted),
      static_cast<unsigned long long>(t.rejected), static_cast<unsigned long long>(t.blocks));
  // Connection threads are not waited for: the servers they use are never destroyed.
  std::_Exit(0);
}

}  // namespace
}  // namespace tarnwick::testpool

int main(int argc, char** argv) { return tarnwick::testpool::run(argc, argv); }
