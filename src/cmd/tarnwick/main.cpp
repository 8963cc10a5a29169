// The miner's entry: options, banner and self-test, then the benchmark or mining until a stop
// is requested.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tarnwick/bench.h"
#include "cmd/tarnwick/exit_status.h"
#include "cmd/tarnwick/miner.h"
#include "cmd/tarnwick/options.h"
#include "cmd/tarnwick/output.h"
#include "cmd/tarnwick/pool/httpclient.h"
#include "cmd/tarnwick/pool/start.h"
#include "cmd/tarnwick/stats.h"
#include "cmd/tarnwick/stdin.h"
#include "cmd/tarnwick/thread.h"
#include "cmd/tarnwick/work.h"
#include "net/net.h"
#include "net/wait.h"
#include "pow/kernel/check.h"
#include "pow/kernel/kernel.h"
#include "pow/selftest.h"

namespace tarnwick {
namespace {

// A log line written before the miner (and its writer of standard output) exists.
void logAlone(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  writeWhole(STDOUT_FILENO, logLine(local, "%s", message.c_str()));
}

// Descriptors 0, 1 and 2 that were closed when the program started are opened on /dev/null,
// before anything else makes a descriptor that would take their place (a socket as standard
// output, an event as standard input). A closed standard input then reads as the end of input.
// Tells whether all three are open now.
bool openMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got < 0) {
      logAlone(std::string("cannot start: open /dev/null: ") + std::strerror(errno));
      return false;
    }
    // The lowest free number is taken, which is fd itself; anything else is not ours to keep.
    if (got != fd) ::close(got);
  }
  return true;
}

// The kernel build the workers mine with: the first of the builds this processor runs, fastest
// first, whose work values agree with the reference. Logs a line for each build that disagrees;
// gives none when not one agrees.
std::optional<pow::kernel::Batch::Path> checkedKernel(Miner& m) {
  const pow::kernel::KernelChoice choice = pow::kernel::ChooseKernel();
  for (const std::string& line : pow::kernel::DisagreementLines(choice)) m.logf("%s", line.c_str());
  return choice.path;
}

// Detaches a thread started at start-up, or ends the process with the reason (status 4) when
// the system refused it.
void detachOrExit(Miner& m, errors::Result<std::thread> t) {
  if (!t.ok()) m.exitLogged(kCannotStart, "%s", t.error().message().c_str());
  t.value().detach();
}

// The exit path: from its first line on, no other thread writes; its own lines wait for a
// stalled reader a few seconds at most. What it says, and the status, are the first stop
// request's: a refused login or the stop summary, never both.
[[noreturn]] void exitPath(Miner& m) {
  const auto deadline = net::Clock::now() + Miner::kExitWait;
  m.out.close(deadline);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const Miner::FinalWords last = m.finalWords(local);
  m.out.writeFinal(last.text, deadline);
  // The workers, the pool client and the watcher still run: end without waiting for them and
  // without tearing down the state they use.
  std::_Exit(last.status);
}

// What the process is set up with before anything else runs: the standard descriptors (false,
// after its line, when one cannot be opened), no death by SIGPIPE, and the allocator's
// threshold for large blocks.
bool prepareProcess() {
  if (!openMissingStandardDescriptors()) return false;
  // A pool that goes away must never kill the process through a write.
  std::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
  // Blocks of 1 MiB or more (the lines, texts and byte strings of long jobs) get mappings of
  // their own, returned to the system when freed. The C library's moving threshold would serve
  // them from the heap once the first one had been freed, and a pool that sends long jobs would
  // leave the process holding the memory of every one.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  return true;
}

// The status to end with when the command line asks for something other than a run: help (the
// listing on standard error), an option error (its message and the listing there too) or the
// version (on standard output). None when the miner is to run.
std::optional<int> answerWithoutRun(const std::string& program, const Options& defaults,
                                    const ParseOutcome& parsed) {
  if (parsed.kind == ParseOutcome::Help) {
    writeWhole(STDERR_FILENO, optionListing(program, defaults));
    return kRefused;
  }
  if (parsed.kind == ParseOutcome::Error) {
    writeWhole(STDERR_FILENO, parsed.message + "\n" + optionListing(program, defaults));
    return kRefused;
  }
  if (parsed.options.version) {
    writeWhole(STDOUT_FILENO, versionLine());
    return 0;
  }
  return std::nullopt;
}

// The banner and the self-test's line, then the note on words after the options. False when
// the self-test failed.
bool introduce(Miner& m, const ParseOutcome& parsed) {
  m.out.write(std::string("tarnwick ") + version + " - KORU Heron quorl CPU miner\n");
  if (errors::MaybeError err = pow::SelfTest()) {
    m.out.write(err->message() + "\n");
    return false;
  }
  m.out.write("quorl self-test OK (real shard1 block verified)\n");
  // Words after the options are not read: said in either mode, before anything they might
  // have been meant to change.
  if (std::optional<std::string> ignored = ignoredText(parsed)) m.logf("%s", ignored->c_str());
  return true;
}

// The benchmark mode: ends the process once the benchmark is over (status 0), or when a thread
// of it cannot start. Gives kSelfTestFailed when no kernel build agrees with the reference.
int runBench(Miner& m, const Options& opt) {
  const std::optional<pow::kernel::Batch::Path> kernel = checkedKernel(m);
  if (!kernel) return kSelfTestFailed;
  if (errors::MaybeError err = bench(m, opt.threads, opt.bench, *kernel)) {
    m.exitLogged(kCannotStart, "%s", err->message().c_str());
  }
  m.exitNow(0);  // the benchmark's workers are still running
}

// Starts the workers, the pool thread and the standard-input watcher, in that order; a thread
// the system refuses ends the process with its reason.
void startThreads(Miner& m, int64_t threads, pow::kernel::Batch::Path kernel, PoolOptions poolSide,
                  const std::string& address, const std::string& workerName) {
  if (errors::MaybeError err = startWorkers(m, threads, kernel)) {
    m.exitLogged(kCannotStart, "%s", err->message().c_str());
  }
  if (errors::MaybeError err = startPool(m, std::move(poolSide), address, workerName))
    m.exitLogged(kCannotStart, "%s", err->message().c_str());
  detachOrExit(m, startThread("the standard-input watcher thread", [&m] { watchStdin(m); }));
}

// The main thread's one wait, until the stop: a stop signal requests it, the statistics timer
// runs the statistics step, and the stop itself leads to the exit path.
[[noreturn]] void mainLoop(Miner& m, net::StopSignals& signals, net::Ticker& statsTimer,
                           int64_t threads) {
  StatsStep stats(m, threads);
  for (;;) {
    int ready = net::WaitFirst({m.stopCh.fd(), signals.fd(), statsTimer.fd()}, -1);
    if (ready == 0) exitPath(m);
    if (ready == 1) {
      const int first = signals.take();
      const StopReason why = first == SIGINT    ? StopReason::SigInt
                             : first == SIGTERM ? StopReason::SigTerm
                                                : StopReason::Requested;
      m.requestStop(why);
    } else if (ready == 2) {
      statsTimer.consume();
      stats.run();
    }
  }
}

int run(int argc, char** argv) {
  if (!prepareProcess()) return kCannotStart;
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "tarnwick";
  const Options defaults = defaultOptions(availableProcessors());
  ParseOutcome parsed =
      parseOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), defaults);
  if (std::optional<int> status = answerWithoutRun(program, defaults, parsed)) return *status;
  Options opt = parsed.options;

  // Every thread started below uses it and none is joined: from then on the process ends only
  // through _Exit (exitNow, exitLogged, exitPath), which leaves it in place.
  errors::Result<std::unique_ptr<Miner>> made = Miner::make();
  if (!made.ok()) {
    logAlone("cannot start: " + made.error().message());
    return kCannotStart;
  }
  Miner& m = *made.value();

  if (!introduce(m, parsed)) return kSelfTestFailed;
  if (opt.threads < 1) opt.threads = 1;
  if (opt.bench > 0) return runBench(m, opt);

  if (opt.user.empty()) {
    m.out.write(usageLine() + "\n");
    return kMissingUser;
  }
  errors::Result<PoolOptions> poolSide = poolOptions(opt);
  if (!poolSide.ok()) {
    writeWhole(STDERR_FILENO, poolSide.error().message() + "\n");
    return kRefused;
  }
  auto [address, workerName] = splitUser(opt.user, opt.worker);
  if (workerName.empty()) workerName = hostNameOrDefault();

  // SIGINT and SIGTERM are blocked before any thread starts, so that every thread inherits the
  // mask and the signals wait for the main thread's signalfd, even one that comes early. Without
  // the signal queue a stop signal would end the miner without its summary.
  errors::Result<net::StopSignals> madeSignals = net::StopSignals::make();
  if (!madeSignals.ok()) {
    m.logf("cannot start: %s", madeSignals.error().message().c_str());
    return kCannotStart;
  }
  net::StopSignals signals = std::move(madeSignals).value();
  // A queued stop signal lets any writer give up on a stalled standard output.
  m.out.setSignalFd(signals.fd());

  const std::optional<pow::kernel::Batch::Path> kernel = checkedKernel(m);
  if (!kernel) return kSelfTestFailed;
  m.logf("mining with %" PRId64 " thread%s (%s kernel)", opt.threads, opt.threads == 1 ? "" : "s",
         pow::kernel::Batch::Name(*kernel));

  if (!opt.http.empty()) initCurlOnce();  // before any other thread exists
  m.markStarted();
  // Made after the start mark, so that the first step finds a full 15 s of uptime; and before
  // the first thread, so that a timer the system refuses stops the start-up cleanly.
  errors::Result<net::Ticker> madeTimer = net::Ticker::make(std::chrono::seconds(15));
  if (!madeTimer.ok()) {
    m.logf("cannot start: %s", madeTimer.error().message().c_str());
    return kCannotStart;
  }
  net::Ticker statsTimer = std::move(madeTimer).value();
  startThreads(m, opt.threads, *kernel, std::move(poolSide).value(), address, workerName);
  mainLoop(m, signals, statsTimer, opt.threads);
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) { return tarnwick::run(argc, argv); }
