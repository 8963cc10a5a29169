// The miner's entry: options, banner and self-test, then the benchmark or mining until a stop
// is requested.
#include <malloc.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cmd/tarnwick/bench.h"
#include "cmd/tarnwick/options.h"
#include "cmd/tarnwick/output.h"
#include "cmd/tarnwick/pool.h"
#include "cmd/tarnwick/state.h"
#include "cmd/tarnwick/stats.h"
#include "cmd/tarnwick/stdin.h"
#include "cmd/tarnwick/work.h"
#include "pow/selftest.h"

namespace tarnwick {
namespace {

void writeErr(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Starts a detached thread, or ends the process with a message when the system refuses it.
template <class F>
void startOrExit(const char* what, F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    logf("cannot start the %s thread: %s", what, e.code().message().c_str());
    exitNow(1);
  } catch (const std::bad_alloc&) {
    logf("cannot start the %s thread: out of memory", what);
    exitNow(1);
  }
}

[[noreturn]] void exitPath(int timerFd) {
  logf("exit: accepted=%" PRIu64 " rejected=%" PRIu64 " blocks=%" PRIu64, accepted.load(),
       rejected.load(), blocks.load());
  connected.exchange(0);
  emitStatus();
  if (timerFd >= 0) ::close(timerFd);
  // The workers, the pool client and the watcher still run: end without waiting for them and
  // without tearing down the state they use.
  exitNow(0);
}

int run(int argc, char** argv) {
  // A pool that goes away must never kill the process through a write.
  std::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
  // Blocks of 1 MiB or more (the lines, texts and byte strings of long jobs) get mappings of
  // their own, returned to the system when freed. The C library's moving threshold would serve
  // them from the heap once the first one had been freed, and a pool that sends long jobs would
  // leave the process holding the memory of every one.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif

  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "tarnwick";
  const Options defaults = defaultOptions(availableProcessors());
  ParseOutcome parsed =
      parseOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), defaults);
  if (parsed.kind == ParseOutcome::Help) {
    writeErr(optionListing(program, defaults));
    return 2;
  }
  if (parsed.kind == ParseOutcome::Error) {
    writeErr(parsed.message + "\n" + optionListing(program, defaults));
    return 2;
  }
  Options opt = parsed.options;

  writeOut(std::string("tarnwick ") + version + " - KORU Heron quorl CPU miner\n");
  if (errors::MaybeError err = pow::SelfTest()) {
    writeOut(err->message() + "\n");
    return 3;
  }
  writeOut("quorl self-test OK (real shard1 block verified)\n");

  if (opt.threads < 1) opt.threads = 1;

  if (opt.bench > 0) {
    if (errors::MaybeError err = bench(opt.threads, opt.bench)) {
      logf("%s", err->message().c_str());
      exitNow(1);
    }
    exitNow(0);  // the benchmark's workers are still running
  }

  if (opt.user.empty()) {
    writeOut(usageLine() + "\n");
    return 1;
  }
  auto [address, workerName] = splitUser(opt.user, opt.worker);
  if (workerName.empty()) workerName = hostNameOrDefault();

  // SIGINT and SIGTERM are blocked before any thread starts, so that every thread inherits the
  // mask and the signals wait for the main thread's signalfd, even one that comes early.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  markStarted();
  if (errors::MaybeError err = startWorkers(opt.threads)) {
    logf("%s", err->message().c_str());
    exitNow(1);
  }
  startOrExit("pool client", [http = opt.http, pool = opt.pool, address = address,
                              workerName = workerName] {
    if (!http.empty())
      runHTTP(http, address, workerName);
    else
      runStratum(pool, address, workerName);
  });
  startOrExit("standard-input watcher", watchStdin);

  int sigFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigFd < 0) pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);  // default action then
  int timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timerFd >= 0) {
    itimerspec every15{{15, 0}, {15, 0}};
    ::timerfd_settime(timerFd, 0, &every15, nullptr);
  }

  StatsStep stats(opt.threads);
  for (;;) {
    int ready = waitFirst({stopCh.fd(), sigFd, timerFd}, -1);
    if (ready == 0) exitPath(timerFd);
    if (ready == 1) {
      signalfd_siginfo info;
      while (::read(sigFd, &info, sizeof info) > 0) {
      }
      requestStop();
    } else if (ready == 2) {
      uint64_t expirations;
      while (::read(timerFd, &expirations, sizeof expirations) > 0) {
      }
      stats.run();
    }
  }
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) { return tarnwick::run(argc, argv); }
