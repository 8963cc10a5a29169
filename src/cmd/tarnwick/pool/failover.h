// The pool side's driver: one session after another over the endpoint list, in order, with
// the waits between rounds, the return to an endpoint ahead of the one in use, and the
// threads of the pool side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/tarnwick/miner.h"
#include "cmd/tarnwick/options.h"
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

// While the miner mines on a backup, the endpoints ahead of it are tried this often.
inline constexpr std::chrono::seconds kProbeEvery{60};

// What a protocol gives the runner.
struct PoolPlan {
  std::vector<Endpoint> endpoints;
  // The waits of FailOver.
  std::chrono::milliseconds firstWait{1000};
  bool doubling = true;
  // Whether a lost session clears the current work (the workers pause until the next job).
  bool clearWorkOnLoss = true;
  // The status record of a lost session.
  Miner::Record lossRecord = Miner::Record::Always;
  // The lost-session line: "PREFIX: ERROR; switching from A to B" (and " in T" after a wait)
  // for a list; for a single endpoint "PREFIX: ERROR; reconnecting in T", or nothing where the
  // session has said what went wrong itself (`sessionSaysLoss`).
  std::string lossPrefix = "pool connection lost";
  bool sessionSaysLoss = false;
  // The session with endpoint i.
  std::function<std::shared_ptr<Session>(size_t)> session;
  // The endpoint whose session is mined for; read by the submitting threads.
  std::atomic<size_t> current{0};
};

// The line that a lost session at `from` writes, for the next try `next`, if any.
std::optional<std::string> lossLine(const PoolPlan& plan, const errors::Error& err, size_t from,
                                    FailOver::Next next);

// Mines for the pools of `plan` until a stop is requested: the body of the pool thread.
void runPool(Miner& m, PoolPlan& plan);

// Starts the pool side for the checked pool options: the pool thread, and for HTTP the
// submitting thread, which lives as long as the process. Gives the error when the system
// refuses a thread.
errors::MaybeError startPool(Miner& m, PoolOptions pool, std::string user, std::string worker);

}  // namespace tarnwick
