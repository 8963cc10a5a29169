#include "cmd/tarnwick/pool/submitter.h"

#include <new>
#include <utility>

#include "cmd/tarnwick/miner.h"
#include "cmd/tarnwick/thread.h"

namespace tarnwick {

errors::Result<Submitter::Descriptors> Submitter::descriptors(const Hooks& hooks) {
  errors::Result<net::Event> done = net::Event::make();
  if (!done.ok()) return done.error();
  Descriptors d{std::move(done).value(), std::nullopt};
  if (hooks.tick) {
    errors::Result<net::Ticker> tick = net::Ticker::make(hooks.tickEvery);
    if (!tick.ok()) return tick.error();
    d.tick.emplace(std::move(tick).value());
  }
  return d;
}

Submitter::Submitter(Miner& m, const std::vector<Endpoint>& endpoints, size_t own, Session& session,
                     Hooks hooks, Descriptors descriptors)
    : m_(m),
      eps_(endpoints),
      own_(own),
      session_(session),
      hooks_(std::move(hooks)),
      done_(std::move(descriptors.done)),
      tick_(std::move(descriptors.tick)) {}

Submitter::~Submitter() { join(); }

errors::MaybeError Submitter::start() {
  auto t = startThread("the submitter thread", [this] { loop(); });
  if (!t.ok()) return t.error();
  thread_ = std::move(t).value();
  return std::nullopt;
}

void Submitter::end() { done_.close(); }

void Submitter::join() {
  end();
  if (thread_.joinable()) thread_.join();
}

void Submitter::loop() {
  ForeignShares foreign(m_, eps_);
  const int tickFd = tick_ ? tick_->fd() : -1;
  for (;;) {
    std::optional<Share> held;  // taken from the queue, and neither sent nor said lost yet
    try {
      switch (net::WaitFirst({done_.fd(), m_.stopCh.fd(), m_.submitCh.fd(), tickFd}, -1)) {
        case 0: return;
        case 1: session_.end(); return;
        case 2: {
          held = m_.submitCh.tryTake();
          if (!held || !foreign.keep(*held, own_)) break;
          const errors::MaybeError lost = session_.submit(*held);
          held.reset();
          if (lost && hooks_.endAfterFailure) return;
          break;
        }
        case 3:
          tick_->consume();
          hooks_.tick();
          break;
        default: break;
      }
    } catch (const std::bad_alloc&) {
      try {
        if (held) logShareLost(m_, *held, errors::Error("out of memory"));
        if (hooks_.failed) hooks_.failed(errors::Error("submit: out of memory"));
      } catch (const std::bad_alloc&) {
        // Only the line is lost.
      }
      if (hooks_.endAfterFailure) {
        session_.end();
        return;
      }
    }
  }
}

}  // namespace tarnwick
