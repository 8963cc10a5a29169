#include "cmd/tarnwick/state.h"

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace tarnwick {

// Everything here is made before main runs, so the queue and the stop event exist before any
// option is parsed or thread started.
std::atomic<int32_t> stopping{0};
Event stopCh;
ShareQueue submitCh(256);

std::atomic<uint64_t> hashes{0}, accepted{0}, rejected{0}, blocks{0};
std::atomic<uint32_t> connected{0};

WorkHolder cur;
std::atomic<uint64_t> genSeq{0};

std::mutex connMu;
std::shared_ptr<Conn> curConn;

namespace {

std::once_flag stopOnce;
constexpr int64_t unset = INT64_MIN;
std::atomic<int64_t> startedNs{unset};

int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Conn::~Conn() { ::close(fd_); }

void Conn::shutdownBoth() const { ::shutdown(fd_, SHUT_RDWR); }

void markStarted() { startedNs.store(monotonicNs()); }

std::optional<std::chrono::nanoseconds> sinceStarted() {
  int64_t s = startedNs.load();
  if (s == unset) return std::nullopt;
  return std::chrono::nanoseconds(monotonicNs() - s);
}

void exitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void requestStop() {
  // call_once holds a concurrent second caller until the first has finished.
  std::call_once(stopOnce, [] {
    stopping.exchange(1);
    stopCh.close();
    std::shared_ptr<Conn> c;
    {
      std::lock_guard<std::mutex> lk(connMu);
      c = curConn;
    }
    if (c) c->shutdownBoth();
  });
}

}  // namespace tarnwick
