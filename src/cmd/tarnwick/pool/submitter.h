// The one way a pool session sends its shares: a thread of the session's own that takes the
// shares from the miner's queue and hands those of its pool to Session::submit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "cmd/tarnwick/pool/endpoint.h"
#include "cmd/tarnwick/pool/session.h"
#include "common/errors/result.h"
#include "net/net.h"
#include "net/wait.h"

namespace tarnwick {

class Miner;

// A session's submitting thread, from the moment the session is mined for until it ends. It
// waits for the first of: its end (end()), the stop request, a share in the queue, a tick.
// A share of the session's own pool goes to Session::submit, which sends it or says it is lost;
// a share of another pool's job is dropped and counted (ForeignShares). At the stop request it
// ends the session (Session::end) and itself. The shares it has not taken stay in the queue
// for the session mined for next.
class Submitter {
 public:
  struct Hooks {
    // Run every `tickEvery` besides the shares (the line protocol's keep-alive); no tick when
    // `tick` is empty.
    std::chrono::seconds tickEvery{0};
    std::function<void()> tick;
    // Whether a failure ends the submitter: a lost share, or one of its own (no memory left),
    // after which it ends the session too. Where a lost share leaves the session unable to
    // send another (a broken stream), the shares after it wait in the queue for the next
    // session instead of being lost one by one.
    bool endAfterFailure = false;
    // Told, on the submitter's thread, of a failure of its own ("submit: out of memory"),
    // before it ends or goes on. A share it held is said lost first.
    std::function<void(const errors::Error&)> failed;
  };

  // What a submitter waits on besides the miner's: the event that ends it and, when the hooks
  // tick, the tick's timer.
  struct Descriptors {
    net::Event done;
    std::optional<net::Ticker> tick;
  };
  // Takes the descriptors for `hooks`, the event first and then the timer; the error is the
  // system's refusal ("eventfd: Too many open files").
  static errors::Result<Descriptors> descriptors(const Hooks& hooks);

  // The submitter of `session`, whose endpoint is at `own` of `endpoints` (both outlive it),
  // over the descriptors taken for `hooks`.
  Submitter(Miner& m, const std::vector<Endpoint>& endpoints, size_t own, Session& session,
            Hooks hooks, Descriptors descriptors);
  // Ends the thread and waits for it.
  ~Submitter();
  Submitter(const Submitter&) = delete;
  Submitter& operator=(const Submitter&) = delete;

  // Starts the thread; gives the error "cannot start the submitter thread: ..." when the
  // system refuses one. Once only.
  errors::MaybeError start();
  // Ends the thread without waiting: it takes no share after the round under way, in which a
  // submission may still be finished. Later calls do nothing.
  void end();
  // Ends the thread and waits until it has.
  void join();

 private:
  void loop();

  Miner& m_;
  const std::vector<Endpoint>& eps_;
  const size_t own_;
  Session& session_;
  const Hooks hooks_;
  net::Event done_;
  std::optional<net::Ticker> tick_;
  std::thread thread_;
};

}  // namespace tarnwick
