// The miner object: everything the main thread, the workers, the pool client with its
// submitter and the standard-input watcher share. main owns one and hands it to each of them;
// tests make a fresh one per case.
#pragma once

#include <gmpxx.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cmd/tarnwick/output.h"
#include "cmd/tarnwick/sync.h"
#include "common/errors/result.h"
#include "net/wait.h"
#include "records/records.h"

namespace tarnwick::pow {
struct Header;
namespace kernel {
class JobHasher;
}  // namespace kernel
}  // namespace tarnwick::pow

namespace tarnwick {

inline constexpr const char* version = TARNWICK_VERSION;

// One published unit of work; never changed after it has been stored in cur.
struct work {
  uint64_t gen = 0;
  // The job's id, moved out of the job: every share found on the record refers to it, and it
  // lives as long as the last of them.
  std::shared_ptr<const std::string> jobID;
  std::shared_ptr<const records::Job> job;  // the job as received, its JobID moved to jobID
  std::shared_ptr<const pow::Header> hdr;   // the job's header, witness empty
  // hdr's hasher, built once with the record and sharing hdr's bytes; every worker on the
  // record hashes with it.
  std::shared_ptr<const pow::kernel::JobHasher> hasher;
  size_t pool = 0;  // the endpoint the job came from, carried by every share of it
  // The job's targets, shared with it.
  std::shared_ptr<const mpz_class> shareTarget;
  std::shared_ptr<const mpz_class> blockTarget;
};

// Holder of the current work record, or of nothing; the record is replaced as a whole. A
// reader keeps the record it loaded alive through its own reference, however often it is
// replaced meanwhile. (A mutex rather than std::atomic<std::shared_ptr>: the standard library's
// one is itself a spin lock here, and its load releases that lock with relaxed ordering, which
// leaves the pointer read unordered with a later store.)
//
// Every store also advances a version number. Workers read only that number once every 16
// nonces, and take the lock and a reference only when it has moved: the lock, the reference
// count and the record share cache lines that every worker would otherwise write each batch.
class WorkHolder {
 public:
  std::shared_ptr<const work> load() const {
    std::lock_guard<std::mutex> lk(mu_);
    return w_;
  }
  // Read the version before load(): a store in between then shows as a later version, and the
  // reader loads again; it never keeps a record older than the version it saw.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<const work> w) {
    std::shared_ptr<const work> old;
    {
      std::lock_guard<std::mutex> lk(mu_);
      old = std::exchange(w_, std::move(w));
      version_.fetch_add(1, std::memory_order_release);
    }
    // The old record, if this was its last holder, is freed outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const work> w_;
  // On its own cache line: the workers read it all the time, and only stores write it.
  alignas(64) std::atomic<uint64_t> version_{0};
};

// Why the miner stops; the exit path names it. LoginRefused: a pool refused the login, and the
// exit says only that.
enum class StopReason {
  None,
  StopTyped,
  EndOfInput,
  InputFailed,
  SigInt,
  SigTerm,
  Requested,
  LoginRefused
};

// The name of a reason.
std::string_view stopReasonText(StopReason r);
// The text after "stopping: ": the reason's name, and for a failed read of standard input the
// error (`inputError`, an errno value, 0 for none) with its likely cause. EBADF is what nohup
// leaves: it replaces a terminal on standard input with a descriptor that cannot be read.
std::string stopLineText(StopReason r, int inputError);

class Miner {
 public:
  static constexpr size_t kQueueCapacity = 256;
  // How long the exit waits at most for a reader that stopped reading standard output.
  static constexpr std::chrono::seconds kExitWait{3};

  // A miner with the stop event and the share queue given; make() takes their descriptors.
  Miner(net::Event stop, ShareQueue submit);
  // A new miner, or the error ("eventfd: REASON") when the system refuses a descriptor.
  static errors::Result<std::unique_ptr<Miner>> make();
  Miner(const Miner&) = delete;
  Miner& operator=(const Miner&) = delete;

  // 1 once a stop has been requested; never reset.
  std::atomic<int32_t> stopping{0};
  // Closed once, by requestStop. Sessions keep its descriptor in their poll sets.
  net::Event stopCh;
  // Shares found by the workers, taken by the pool client's submitter; producers never wait.
  ShareQueue submitCh;

  // Counters and flags of the statistics and status records. `connected` is changed only
  // through setConnected.
  std::atomic<uint64_t> hashes{0}, accepted{0}, rejected{0}, blocks{0};
  std::atomic<uint32_t> connected{0};
  // Shares the workers could not queue because the queue was full.
  std::atomic<uint64_t> droppedShares{0};

  // The current work, or nothing, and the generation counter of work records.
  WorkHolder cur;
  std::atomic<uint64_t> genSeq{0};

  // The one writer of standard output.
  Output out;

  // Requests the stop: the first call sets stopping, keeps the reason (with the errno value of
  // a failed read of standard input) and closes stopCh; a concurrent caller waits until the
  // first has finished; later calls do nothing.
  void requestStop(StopReason why = StopReason::Requested, int inputError = 0);
  // The reason of the first stop request, None before it.
  StopReason stopReason() const;
  // The first stop request's text for the "stopping: " line.
  std::string stopText() const;
  // Requests the stop for a login the pool refused, with the pool's message as received: unless
  // a stop was requested before, the exit then says only "login failed: MESSAGE" and ends with
  // status 2. The stop request's once-guard decides which of the two has the last word, so
  // that a refusal and a signal that come together never both write theirs.
  void loginRefused(std::string message);

  // What the exit path writes after a stop, and the status it ends with, as the first stop
  // request decided: for a refused login its one line and status 2; otherwise the "stopping:"
  // and "exit:" lines and the last status record (which shows connected false), status 0.
  // `local` stamps the lines. Sets connected to 0 without a record of its own.
  struct FinalWords {
    int status = 0;
    std::string text;
  };
  FinalWords finalWords(const std::tm& local);

  // Marks the start of mining on the monotonic clock (once, before the workers start).
  void markStarted();
  // The time since markStarted, or nothing when mining has not started (benchmark mode).
  std::optional<std::chrono::nanoseconds> sinceStarted() const;

  // The last measured hash rate.
  void setRate(double rate);
  double currentRate() const;

  // Writes one time-stamped log line ("YYYY-MM-DD HH:MM:SS message"), printf-style. Pool-
  // supplied texts passed through %s must be escaped first with EscapeText.
  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Writes one status record of the current counters.
  void emitStatus();
  // The status record's values now.
  StatusValues statusValues() const;

  // When a change of `connected` writes a status record: on a change only, always, or never
  // (the exit path writes its own last one).
  enum class Record { OnChange, Always, Never };
  // The one way `connected` changes: sets it and writes a status record as `when` says.
  void setConnected(bool on, Record when = Record::OnChange);

  // Publishes a received job (its header and targets read with it) as the current work of the
  // pool at position `pool` of the endpoint list, or drops it when it is the job already
  // current (same job id and share target text). A job whose header or targets could not be
  // read is refused with a log line. `afterBreak`: the pool's work was interrupted since its
  // last job (failed polls), and a restarted pool may number its jobs from the start again,
  // so the job replaces the current one even when it repeats its id and share target.
  void setJob(records::Job job, size_t pool = 0, bool afterBreak = false);

  // Ends the process at once with `status`: standard output is closed to every other thread
  // first (waiting a bounded time for lines under way), and the other threads are not waited
  // for. Static destructors do not run: those threads still use this object.
  [[noreturn]] void exitNow(int status);
  // exitNow with a last word: the log line (formatted as by logf) is written after standard
  // output has been closed to the other threads, so that no line of theirs follows it.
  [[noreturn]] void exitLogged(int status, const char* fmt, ...)
      __attribute__((format(printf, 3, 4)));

  // Offers a share to submitCh without waiting; a share that does not fit is counted in
  // droppedShares.
  void offerShare(Share s);

 private:
  void stop(StopReason why, int inputError, std::string refusal);

  std::once_flag stopOnce_;
  std::atomic<StopReason> reason_{StopReason::None};
  std::string refusal_;  // written once, before reason_ is set to LoginRefused
  std::atomic<int> inputError_{0};
  static constexpr int64_t kUnset = INT64_MIN;
  std::atomic<int64_t> startedNs_{kUnset};
  mutable std::mutex rateMu_;
  double rateHs_ = 0;  // guarded by rateMu_
};

}  // namespace tarnwick
