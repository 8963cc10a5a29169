#include "cmd/tarnwick/pool/failover.h"

#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "cmd/tarnwick/output.h"
#include "cmd/tarnwick/thread.h"
#include "common/printable.h"

namespace tarnwick {

using std::chrono::milliseconds;
using std::chrono::seconds;

FailOver::FailOver(size_t endpoints, milliseconds firstWait, bool doubling)
    : n_(endpoints == 0 ? 1 : endpoints), wait_(firstWait), doubling_(doubling) {}

FailOver::Next FailOver::failed() {
  if (++row_ < n_) {
    at_ = (at_ + 1) % n_;
    return {at_, milliseconds(0)};
  }
  Next next{0, wait_};
  if (doubling_ && wait_ < seconds(30)) wait_ *= 2;
  row_ = 0;
  at_ = 0;
  return next;
}

void FailOver::loggedIn() {
  row_ = 0;
  probeReasons_.clear();
}

void FailOver::switchedBack(size_t endpoint) {
  at_ = endpoint < n_ ? endpoint : 0;
  row_ = 0;
  probeReasons_.clear();
}

bool FailOver::probeFailed(size_t endpoint, const std::string& reason) {
  if (endpoint >= n_) return false;
  if (probeReasons_.size() < n_) probeReasons_.resize(n_);
  std::optional<std::string>& last = probeReasons_[endpoint];
  if (last == reason) return false;
  last = reason;
  return true;
}

std::optional<std::string> lossLine(const std::vector<Endpoint>& endpoints,
                                    const SessionRules& rules, const errors::Error& err,
                                    size_t from, FailOver::Next next) {
  std::string line = std::string(rules.lossPrefix) + ": " + EscapeText(err.message());
  const auto secs = static_cast<uint64_t>(std::chrono::ceil<seconds>(next.wait).count());
  if (endpoints.size() <= 1) {
    if (rules.sessionSaysLoss) return std::nullopt;
    return line + "; reconnecting in " + durationText(secs);
  }
  line += "; switching from " + EscapeText(endpoints[from].text) + " to " +
          EscapeText(endpoints[next.endpoint].text);
  if (next.wait.count() > 0) line += " in " + durationText(secs);
  return line;
}

namespace {

// Mines for the open session `s` at the current endpoint until it ends, and gives the reason.
// On a backup, a second thread tries the endpoints ahead of it every plan.probeEvery while `s`
// goes on mining; the first of them to take the miner ends `s` and is mined for from then on.
errors::Error mine(Miner& m, PoolPlan& plan, FailOver& order, std::shared_ptr<Session> s) {
  for (;;) {
    const size_t at = order.current();
    if (at == 0) return s->run();

    // Closed when s has ended: a probe under way ends at once.
    errors::Result<net::Event> madeStop = net::Event::make();
    if (!madeStop.ok()) {
      // As without the prober thread: the backup is mined until it fails. Ending the session
      // here would leave an HTTP session's submitter running until that base's next try.
      m.logf("cannot probe: %s", madeStop.error().message().c_str());
      return s->run();
    }
    net::Event probeStop = std::move(madeStop).value();
    std::mutex mu;
    std::shared_ptr<Session> back;  // guarded by mu
    size_t backAt = 0;              // guarded by mu
    auto prober = startThread("the prober thread", [&] {
      while (!probeStop.waitFor(static_cast<int>(plan.probeEvery.count()))) {
        for (size_t j = 0; j < at; ++j) {
          std::shared_ptr<Session> p;
          errors::MaybeError failed;
          try {
            p = plan.session(j);
            failed = p->open(OpenMode::Probe, probeStop.fd());
          } catch (const std::bad_alloc&) {
            failed = errors::Error("out of memory");  // the next round tries again
          }
          if (failed) {
            // Ended by the end of s or by the stop: nothing failed that is worth a line.
            if (probeStop.isClosed() || m.stopping.load() == 1) return;
            try {
              if (order.probeFailed(j, failed->message()))
                m.logf("probe of %s failed: %s; mining on %s",
                       EscapeText(plan.endpoints[j].text).c_str(),
                       EscapeText(failed->message()).c_str(),
                       EscapeText(plan.endpoints[at].text).c_str());
            } catch (const std::bad_alloc&) {
              // Only the line is lost.
            }
            continue;
          }
          {
            std::lock_guard<std::mutex> lk(mu);
            back = std::move(p);
            backAt = j;
          }
          s->end();
          return;
        }
      }
    });
    if (!prober.ok()) {
      // Without the prober the backup is mined until it fails.
      m.logf("%s", prober.error().message().c_str());
      return s->run();
    }
    errors::Error err = s->run();
    probeStop.close();
    prober.value().join();  // from here on `back` is this thread's alone
    if (!back || m.stopping.load() == 1) return err;
    m.logf("switching back from %s to %s", EscapeText(plan.endpoints[at].text).c_str(),
           EscapeText(plan.endpoints[backAt].text).c_str());
    order.switchedBack(backAt);
    s = std::move(back);
    s->activate();
  }
}

}  // namespace

void runPool(Miner& m, PoolPlan& plan) {
  // The waits are the protocol's, which its sessions give: the order is made with the first
  // session's. Until one is made, the default rules (the line protocol's) stand; the HTTP
  // sessions are made before the runner starts.
  std::optional<FailOver> order;
  SessionRules rules;  // those of the last session made
  while (m.stopping.load() != 1) {
    const size_t at = order ? order->current() : 0;
    errors::Error err;
    try {
      std::shared_ptr<Session> s = plan.session(at);
      rules = s->rules();
      if (!order) order.emplace(plan.endpoints.size(), rules.firstWait, rules.doubling);
      if (errors::MaybeError failed = s->open(OpenMode::Mine, m.stopCh.fd())) {
        err = *failed;
      } else {
        order->loggedIn();
        err = mine(m, plan, *order, std::move(s));
      }
    } catch (const std::bad_alloc&) {
      err = errors::Error("out of memory");
    }
    if (m.stopping.load() == 1) return;
    if (!order) order.emplace(plan.endpoints.size(), rules.firstWait, rules.doubling);
    m.setConnected(false, rules.lossRecord);
    const size_t from = order->current();
    const FailOver::Next next = order->failed();
    if (std::optional<std::string> line = lossLine(plan.endpoints, rules, err, from, next))
      m.logf("%s", line->c_str());
    if (rules.clearWorkOnLoss) m.cur.store(nullptr);
    if (next.wait.count() > 0 && m.stopCh.waitFor(static_cast<int>(next.wait.count()))) return;
  }
}

}  // namespace tarnwick
