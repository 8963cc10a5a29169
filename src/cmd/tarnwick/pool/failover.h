// The pool side's driver: one session after another over the endpoint list, in order, with
// the waits between rounds and the return to an endpoint ahead of the one in use (the prober
// thread). It knows sessions only through the Session interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/tarnwick/miner.h"
#include "cmd/tarnwick/pool/endpoint.h"
#include "cmd/tarnwick/pool/session.h"
#include "common/errors/result.h"

namespace tarnwick {

// The order in which the endpoints of a list are tried, and the waits: a small state machine
// with no clock of its own. A session that ends (never made, refused by TLS, lost) moves to
// the next endpoint at once; once every endpoint has failed in a row, the next try waits and
// starts again from the first. A login ends the row.
class FailOver {
 public:
  // What comes after a failed session: the endpoint to try and the wait before it (zero: at
  // once).
  struct Next {
    size_t endpoint;
    std::chrono::milliseconds wait;
  };

  // `endpoints` (at least 1) in list order. The first round of failures waits `firstWait`;
  // with `doubling`, each later one twice the wait before while that is below 30 s (1, 2, 4,
  // 8, 16, 32, 32 s from 1 s), else `firstWait` every time. The wait never shrinks again.
  FailOver(size_t endpoints, std::chrono::milliseconds firstWait, bool doubling);

  // The endpoint in use or being tried.
  size_t current() const { return at_; }
  // The current endpoint's session ended without a stop.
  Next failed();
  // The current endpoint's pool took the miner.
  void loggedIn();
  // A pool ahead of the current endpoint took the miner while it mined on a backup: that
  // endpoint is the current one from now on.
  void switchedBack(size_t endpoint);
  // A probe of `endpoint` (ahead of the current one) failed for `reason`: whether that is news
  // worth a line, that is whether it is the endpoint's first failed probe since the current
  // session took the miner, or its reason differs from the last one's.
  bool probeFailed(size_t endpoint, const std::string& reason);

 private:
  size_t n_;
  size_t at_ = 0;
  size_t row_ = 0;  // sessions failed in a row
  // Per endpoint, the reason its last probe failed, since the last login or switch back.
  std::vector<std::optional<std::string>> probeReasons_;
  std::chrono::milliseconds wait_;
  bool doubling_;
};

// What the runner is given: the endpoints and their sessions. How a lost session is treated
// is the session's own (Session::rules).
struct PoolPlan {
  std::vector<Endpoint> endpoints;
  // While the miner mines on a backup, the endpoints ahead of it are tried this often.
  std::chrono::milliseconds probeEvery{std::chrono::seconds(60)};
  // The session with endpoint i.
  std::function<std::shared_ptr<Session>(size_t)> session;
};

// The line that a lost session at `from` of `endpoints`, of a protocol with `rules`, writes for
// the next try `next`, if any.
std::optional<std::string> lossLine(const std::vector<Endpoint>& endpoints,
                                    const SessionRules& rules, const errors::Error& err,
                                    size_t from, FailOver::Next next);

// Mines for the pools of `plan` until a stop is requested: the body of the pool thread.
void runPool(Miner& m, PoolPlan& plan);

}  // namespace tarnwick
