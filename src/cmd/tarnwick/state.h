// Process-wide state of the miner, shared by the main thread, the workers, the pool client
// and its submitter, and the standard-input watcher.
#pragma once

#include <gmpxx.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "cmd/tarnwick/sync.h"

namespace tarnwick::pow {
struct Job;
struct Header;
namespace kernel {
class JobHasher;
}  // namespace kernel
}  // namespace tarnwick::pow

namespace tarnwick {

inline constexpr const char* version = "0.3.0";

// 1 once a stop has been requested; never reset.
extern std::atomic<int32_t> stopping;
// Closed once, by requestStop.
extern Event stopCh;
// Shares found by the workers, taken by the pool client's submitter. Capacity 256.
extern ShareQueue submitCh;

// Counters and flags of the statistics and status records.
extern std::atomic<uint64_t> hashes, accepted, rejected, blocks;
extern std::atomic<uint32_t> connected;

// One published unit of work; never changed after it has been stored in cur.
struct work {
  uint64_t gen = 0;
  std::shared_ptr<const pow::Job> job;
  std::shared_ptr<const pow::Header> hdr;  // witness empty
  // hdr's hasher, built once with the record and sharing hdr's bytes; every worker on the
  // record hashes with it.
  std::shared_ptr<const pow::kernel::JobHasher> hasher;
  mpz_class shareTarget;
  mpz_class blockTarget;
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

// The current work, or nothing.
extern WorkHolder cur;
extern std::atomic<uint64_t> genSeq;

// The live line-protocol connection. The session that opened it owns it and closes it when
// the last reference goes; requestStop only shuts it down, which wakes a blocked read without
// racing the descriptor's reuse.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  int fd() const { return fd_; }
  // shutdown(2) both directions; the result is ignored.
  void shutdownBoth() const;

 private:
  int fd_;
};
extern std::mutex connMu;
extern std::shared_ptr<Conn> curConn;  // guarded by connMu

// Marks the start of mining on the monotonic clock (once, before the workers start).
void markStarted();
// The time since markStarted, or nothing when mining has not started (benchmark mode).
std::optional<std::chrono::nanoseconds> sinceStarted();

// Ends the process at once with the status, without running static destructors: the other
// threads are still running and keep using the process-wide state.
[[noreturn]] void exitNow(int status);

// Requests the stop: the first call sets stopping, closes stopCh and shuts down curConn; a
// concurrent caller waits until the first has finished; later calls do nothing.
void requestStop();

// Writes one time-stamped log line ("YYYY-MM-DD HH:MM:SS message") to standard output in one
// write. printf-style format. Pool-supplied texts passed through %s must be escaped first
// with escapeControls.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes one status record to standard output in one write.
void emitStatus();

// Parses and publishes a received job (or drops a duplicate).
void setJob(pow::Job job);

}  // namespace tarnwick
