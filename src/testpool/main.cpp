// tarnwick-testpool: a small mining pool for trying the miner out on one machine. It speaks the
// line protocol and HTTP work polling on the loopback interface, hands out jobs made from a
// real block header at an easy share target, checks every share with the project's own proof
// of work, and prints one line per event and a summary at the end.

#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testpool/config.h"
#include "testpool/http_server.h"
#include "testpool/io.h"
#include "testpool/line_server.h"
#include "testpool/pool.h"
#include "testpool/tls_server.h"

namespace testpool {
namespace {

void announce(const PoolJob& job) {
  say("job %s height=%llu share_target=%s block_target=%s", job.id.c_str(),
      static_cast<unsigned long long>(job.height), job.shareTargetText.c_str(),
      job.blockTargetText.c_str());
}

int run(int argc, char** argv) {
  Args args = parseArgs(argc, argv);
  if (!args.config) return args.status;
  const Config* cfg = &*args.config;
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

  std::string fingerprint;
  if (cfg->tlsPort >= 0) {
    auto tls = setUpTLS(cfg->tlsCert, cfg->tlsKey);
    if (!tls.ok()) {
      std::fprintf(stderr, "%s\n", tls.error().message().c_str());
      return 1;
    }
    fingerprint = tls.value();
  }
  setDropAfter(cfg->dropAfter);
  // Bound at once, so that the ports are known; listened on only after --refuse-for, until
  // which a connection attempt is refused.
  const bool listenNow = cfg->refuseFor == 0;
  auto line = listenOn(cfg->host, cfg->port, listenNow);
  if (!line) return 1;
  auto http = listenOn(cfg->host, cfg->httpPort, listenNow);
  if (!http) return 1;
  std::optional<std::pair<int, int>> tls;
  if (cfg->tlsPort >= 0) {
    tls = listenOn(cfg->host, cfg->tlsPort, listenNow);
    if (!tls) return 1;
  }
  std::string shown = cfg->host.find(':') != std::string::npos ? "[" + cfg->host + "]" : cfg->host;
  announce(*pool.newJob());
  std::string tlsText;
  if (tls) tlsText = " tls=" + shown + ":" + std::to_string(tls->second) + " sha256=" + fingerprint;
  say("listening line=%s:%d http=%s:%d%s", shown.c_str(), line->second, shown.c_str(),
      http->second, tlsText.c_str());
  std::vector<std::pair<int, void (*)(Pool&, int)>> ports = {{line->first, serveLine},
                                                             {http->first, serveHTTP}};
  if (tls) ports.emplace_back(tls->first, serveTLS);
  std::thread([&pool, ports, refuseFor = cfg->refuseFor] {
    if (refuseFor > 0) {
      std::this_thread::sleep_for(std::chrono::seconds(refuseFor));
      for (const auto& p : ports) ::listen(p.first, 64);
      say("accepting connections");
    }
    for (const auto& p : ports) std::thread(acceptLoop, std::ref(pool), p.first, p.second).detach();
  }).detach();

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
