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

constexpr int kMaxClients = 64;  // connections at a time, over every port

void announce(const PoolJob& job) {
  say("job %s height=%llu share_target=%s block_target=%s", job.id.c_str(),
      static_cast<unsigned long long>(job.height), job.shareTargetText.c_str(),
      job.blockTargetText.c_str());
}

// A bound port and what serves the connections it accepts.
struct Port {
  std::unique_ptr<tarnwick::net::Listener> listener;
  Serve serve;
};

// The server of the TLS port, or none (a null pointer) when no TLS port is asked for.
tarnwick::errors::Result<std::unique_ptr<tarnwick::net::TLSServer>> tlsServerFor(
    const Config& cfg) {
  if (cfg.tlsPort < 0) return std::unique_ptr<tarnwick::net::TLSServer>();
  return makeTLSServer(cfg.tlsCert, cfg.tlsKey);
}

// Binds the ports, line, HTTP, then TLS when there is a TLS server: at once, so that the ports
// are known and no other program takes them; listened on at once only when listenNow (else
// after --refuse-for, until which a connection attempt is refused). The servers must outlive
// the ports.
tarnwick::errors::Result<std::vector<Port>> bindPorts(const Config& cfg, bool listenNow,
                                                      LineServer& lineServer,
                                                      HTTPServer& httpServer,
                                                      const tarnwick::net::TLSServer* tls) {
  std::vector<Port> ports;
  auto bind = [&](int port, Serve serve) -> tarnwick::errors::MaybeError {
    auto l = tarnwick::net::ListenTCP(cfg.host, port, listenNow);
    if (!l.ok()) return l.error();
    ports.push_back({std::move(l).value(), std::move(serve)});
    return std::nullopt;
  };
  if (auto err = bind(cfg.port, [&lineServer](std::unique_ptr<tarnwick::net::Conn> c,
                                              const std::string& peer, Clock::time_point accepted) {
        lineServer.serve(std::move(c), peer, "line", lineServer.closeAt(accepted));
      }))
    return *err;
  if (auto err = bind(cfg.httpPort,
                      [&httpServer](std::unique_ptr<tarnwick::net::Conn> c, const std::string& peer,
                                    Clock::time_point) { httpServer.serve(std::move(c), peer); }))
    return *err;
  if (tls) {
    if (auto err = bind(cfg.tlsPort,
                        [tls, &lineServer](std::unique_ptr<tarnwick::net::Conn> c,
                                           const std::string& peer, Clock::time_point accepted) {
                          serveTLS(*tls, lineServer, std::move(c), peer, accepted);
                        }))
      return *err;
  }
  return ports;
}

// The line that gives the bound ports (and the TLS port's certificate fingerprint).
void sayListening(const Config& cfg, const std::vector<Port>& ports,
                  const tarnwick::net::TLSServer* tls) {
  std::string shown = cfg.host.find(':') != std::string::npos ? "[" + cfg.host + "]" : cfg.host;
  std::string tlsText;
  if (tls)
    tlsText = " tls=" + shown + ":" + std::to_string(ports[2].listener->port()) +
              " sha256=" + tarnwick::net::FingerprintText(tls->fingerprint());
  say("listening line=%s:%d http=%s:%d%s", shown.c_str(), ports[0].listener->port(), shown.c_str(),
      ports[1].listener->port(), tlsText.c_str());
}

// Starts the accept loop of every port, listening first unless it already is; a failure is
// written to standard error.
bool openPorts(std::vector<Port>& ports, Acceptor& acceptor, bool listening) {
  for (Port& p : ports) {
    tarnwick::errors::MaybeError err;
    if (!listening) err = p.listener->listen();
    if (!err) err = acceptor.start(*p.listener, std::move(p.serve));
    if (err) {
      std::fprintf(stderr, "%s\n", err->message().c_str());
      return false;
    }
  }
  return true;
}

// Runs the pool until a stop signal or the end of --duration: opens the ports, at once or
// after --refuse-for, and makes and sends a new job at each tick of jobTicker. Once an accept
// thread runs, the servers must outlive it: a failure to open exits at once (status 1).
void serveUntilEnd(const Config& cfg, Pool& pool, LineServer& lineServer, std::vector<Port>& ports,
                   Acceptor& acceptor, tarnwick::net::StopSignals& stopSignals,
                   tarnwick::net::Ticker& jobTicker) {
  const bool listening = cfg.refuseFor == 0;
  const auto start = Clock::now();
  std::optional<Clock::time_point> openAt, endAt;
  if (cfg.refuseFor > 0)
    openAt = start + std::chrono::seconds(cfg.refuseFor);
  else if (!openPorts(ports, acceptor, listening))
    std::_Exit(1);
  if (cfg.duration > 0) endAt = start + std::chrono::seconds(cfg.duration);

  for (;;) {
    const auto now = Clock::now();
    if (endAt && now >= *endAt) break;
    if (openAt && now >= *openAt) {
      openAt.reset();
      if (!openPorts(ports, acceptor, listening)) std::_Exit(1);
      say("accepting connections");
    }
    int timeout = -1;
    if (openAt || endAt)
      timeout = tarnwick::net::MsUntil(std::min(openAt.value_or(Clock::time_point::max()),
                                                endAt.value_or(Clock::time_point::max())));
    int ready = tarnwick::net::WaitFirst({stopSignals.fd(), jobTicker.fd()}, timeout);
    if (ready == 0) break;
    if (ready == 1) {
      jobTicker.consume();
      auto job = pool.newJob();
      announce(*job);
      lineServer.broadcast(*job);
    }
  }
}

void saySummary(const Totals& t) {
  say("summary: jobs=%llu logins=%llu shares=%llu accepted=%llu rejected=%llu blocks=%llu",
      static_cast<unsigned long long>(t.jobs), static_cast<unsigned long long>(t.logins),
      static_cast<unsigned long long>(t.shares), static_cast<unsigned long long>(t.accepted),
      static_cast<unsigned long long>(t.rejected), static_cast<unsigned long long>(t.blocks));
}

int run(int argc, char** argv) {
  Args args = parseArgs(argc, argv);
  if (!args.config) return args.status;
  const Config& cfg = *args.config;
  auto made = Pool::make(cfg.shareTarget, cfg.blockTarget);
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

  auto tls = tlsServerFor(cfg);
  if (!tls.ok()) {
    std::fprintf(stderr, "%s\n", tls.error().message().c_str());
    return 1;
  }
  if (!net::IsIPLiteral(cfg.host)) {
    std::fprintf(stderr, "--host takes an IP address, not %s\n", cfg.host.c_str());
    return 1;
  }
  // The servers, the ports and the acceptor live until the process ends: connection threads
  // use them.
  LineServer lineServer(pool, cfg.dropAfter);
  HTTPServer httpServer(pool);
  auto ports = bindPorts(cfg, cfg.refuseFor == 0, lineServer, httpServer, tls.value().get());
  if (!ports.ok()) {
    std::fprintf(stderr, "%s\n", ports.error().message().c_str());
    return 1;
  }
  announce(*pool.newJob());
  sayListening(cfg, ports.value(), tls.value().get());
  Acceptor acceptor(kMaxClients);
  serveUntilEnd(cfg, pool, lineServer, ports.value(), acceptor, stopSignals, jobTicker);
  saySummary(pool.totals());
  // Connection threads are not waited for: the servers they use are never destroyed.
  std::_Exit(0);
}

}  // namespace
}  // namespace tarnwick::testpool

int main(int argc, char** argv) { return tarnwick::testpool::run(argc, argv); }
