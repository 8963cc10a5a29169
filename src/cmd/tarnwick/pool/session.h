// The shape every pool session has, whichever protocol it speaks: the fail-over runner
// (failover.h) drives sessions only through this interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "cmd/tarnwick/miner.h"
#include "cmd/tarnwick/pool/endpoint.h"
#include "cmd/tarnwick/sync.h"
#include "common/errors/result.h"

namespace tarnwick {

// How a session is opened. Mine: it is the session mined for from the start (its jobs are
// published and its shares sent as soon as they come). Probe: it only finds out whether the
// pool takes the miner, while the miner mines for another endpoint; it publishes nothing and
// sends nothing until it is activated.
enum class OpenMode { Mine, Probe };

// How the runner treats the sessions of one protocol: the waits between rounds and what a
// lost session does. The defaults are the line protocol's.
struct SessionRules {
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
  const char* lossPrefix = "pool connection lost";
  bool sessionSaysLoss = false;
};

// One session with one endpoint of the list.
class Session {
 public:
  virtual ~Session() = default;

  // How the runner treats this protocol's sessions; the same for every session of it.
  virtual const SessionRules& rules() const = 0;

  // Connects or polls until the pool has taken the miner: the line protocol connects (with
  // TLS when the endpoint says so), logs in and reads up to the login reply (a probe, up to the
  // first job as well); HTTP polls until a job comes. Gives the error that ended it first. A
  // refused login requests the stop, for which the miner ends with status 2 (unless a stop was
  // requested before). `stopFd` readable ends it at once.
  virtual errors::MaybeError open(OpenMode mode, int stopFd) = 0;
  // Makes a session opened as a probe the one mined for: publishes the job it holds (or
  // clears the current work when it holds none) and starts sending its shares.
  virtual void activate() = 0;
  // Reads what the pool sends (lines, or polls every 2 s) and mines for it until the session
  // ends, the stop is requested or end() is called; gives the reason.
  virtual errors::Error run() = 0;
  // Sends one share of this pool's job, on the session's submitter (submitter.h); the error is
  // the share's loss, said by a "share lost: ..." line.
  virtual errors::MaybeError submit(const Share& s) = 0;
  // Ends an open or running session from another thread: run() returns soon.
  virtual void end() = 0;
};

// Says that the share was not delivered, and why: "share lost: job ID nonce N: ERROR".
void logShareLost(Miner& m, const Share& s, const errors::Error& why);

// Shares taken from the queue that were found for another pool's job: they are dropped, and
// each run of them is counted in one line ("dropped N shares queued for POOL") once the queue
// holds none or a share of the session's own pool comes. One per submitter.
class ForeignShares {
 public:
  ForeignShares(Miner& m, const std::vector<Endpoint>& endpoints) : m_(m), eps_(endpoints) {}
  ~ForeignShares() {
    try {
      flush();
    } catch (const std::bad_alloc&) {}
  }
  ForeignShares(const ForeignShares&) = delete;
  ForeignShares& operator=(const ForeignShares&) = delete;

  // Whether `s` is for the pool at position `own`; a share of another pool is counted.
  bool keep(const Share& s, size_t own);
  // Writes the line for the shares counted so far, if any.
  void flush();

 private:
  Miner& m_;
  const std::vector<Endpoint>& eps_;
  size_t count_ = 0;
  size_t pool_ = 0;  // the pool of the counted shares
};

}  // namespace tarnwick
