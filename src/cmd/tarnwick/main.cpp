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
#include "cmd/tarnwick/miner.h"
#include "cmd/tarnwick/options.h"
#include "cmd/tarnwick/output.h"
#include "cmd/tarnwick/pool/failover.h"
#include "cmd/tarnwick/pool/httpclient.h"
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

// The status of a start-up that the system refused something the miner needs to run: a
// descriptor, a thread, a standard descriptor that cannot be opened.
constexpr int kCannotStart = 4;
// The status of a build that gets the work value wrong: the self-test failed, or no kernel
// build agrees with the reference.
constexpr int kSelfTestFailed = 3;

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
  const auto deadline = Clock::now() + Miner::kExitWait;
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

int run(int argc, char** argv) {
  if (!openMissingStandardDescriptors()) return kCannotStart;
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
    writeWhole(STDERR_FILENO, optionListing(program, defaults));
    return 2;
  }
  if (parsed.kind == ParseOutcome::Error) {
    writeWhole(STDERR_FILENO, parsed.message + "\n" + optionListing(program, defaults));
    return 2;
  }
  Options opt = parsed.options;
  if (opt.version) {
    writeWhole(STDOUT_FILENO, versionLine());
    return 0;
  }

  // Every thread started below uses it and none is joined: from then on the process ends only
  // through _Exit (exitNow, exitLogged, exitPath), which leaves it in place.
  std::unique_ptr<Miner> made;
  try {
    made = std::make_unique<Miner>();
  } catch (const DescriptorError& e) {
    logAlone(std::string("cannot start: ") + e.what());
    return kCannotStart;
  }
  Miner& m = *made;

  m.out.write(std::string("tarnwick ") + version + " - KORU Heron quorl CPU miner\n");
  if (errors::MaybeError err = pow::SelfTest()) {
    m.out.write(err->message() + "\n");
    return kSelfTestFailed;
  }
  m.out.write("quorl self-test OK (real shard1 block verified)\n");
  // Words after the options are not read: said in either mode, before anything they might
  // have been meant to change.
  if (std::optional<std::string> ignored = ignoredText(parsed)) m.logf("%s", ignored->c_str());

  if (opt.threads < 1) opt.threads = 1;

  if (opt.bench > 0) {
    const std::optional<pow::kernel::Batch::Path> kernel = checkedKernel(m);
    if (!kernel) return kSelfTestFailed;
    if (errors::MaybeError err = bench(m, opt.threads, opt.bench, *kernel)) {
      m.exitLogged(kCannotStart, "%s", err->message().c_str());
    }
    m.exitNow(0);  // the benchmark's workers are still running
  }

  if (opt.user.empty()) {
    m.out.write(usageLine() + "\n");
    return 1;
  }
  errors::Result<PoolOptions> poolSide = poolOptions(opt);
  if (!poolSide.ok()) {
    writeWhole(STDERR_FILENO, poolSide.error().message() + "\n");
    return 2;
  }
  if (auto proxy = proxyOption(opt); !proxy.ok()) {
    writeWhole(STDERR_FILENO, proxy.error().message() + "\n");
    return 2;
  }
  auto [address, workerName] = splitUser(opt.user, opt.worker);
  if (workerName.empty()) workerName = hostNameOrDefault();

  // SIGINT and SIGTERM are blocked before any thread starts, so that every thread inherits the
  // mask and the signals wait for the main thread's signalfd, even one that comes early. Without
  // the signal queue a stop signal would end the miner without its summary.
  std::optional<StopSignals> signals;
  try {
    signals.emplace();
  } catch (const DescriptorError& e) {
    m.logf("cannot start: %s", e.what());
    return kCannotStart;
  }
  const int sigFd = signals->fd();
  // A queued stop signal lets any writer give up on a stalled standard output.
  m.out.setSignalFd(sigFd);

  const std::optional<pow::kernel::Batch::Path> kernel = checkedKernel(m);
  if (!kernel) return kSelfTestFailed;
  m.logf("mining with %" PRId64 " thread%s (%s kernel)", opt.threads, opt.threads == 1 ? "" : "s",
         pow::kernel::Batch::Name(*kernel));

  if (!opt.http.empty()) initCurlOnce();  // before any other thread exists
  m.markStarted();
  // Made after the start mark, so that the first step finds a full 15 s of uptime; and before
  // the first thread, so that a timer the system refuses stops the start-up cleanly.
  std::unique_ptr<Ticker> statsTimer;
  try {
    statsTimer = std::make_unique<Ticker>(std::chrono::seconds(15));
  } catch (const DescriptorError& e) {
    m.logf("cannot start: %s", e.what());
    return kCannotStart;
  }
  if (errors::MaybeError err = startWorkers(m, opt.threads, *kernel)) {
    m.exitLogged(kCannotStart, "%s", err->message().c_str());
  }
  if (errors::MaybeError err = startPool(m, std::move(poolSide).value(), address, workerName))
    m.exitLogged(kCannotStart, "%s", err->message().c_str());
  detachOrExit(m, startThread("the standard-input watcher thread", [&m] { watchStdin(m); }));

  StatsStep stats(m, opt.threads);
  for (;;) {
    int ready = waitFirst({m.stopCh.fd(), sigFd, statsTimer->fd()}, -1);
    if (ready == 0) exitPath(m);
    if (ready == 1) {
      const int first = signals->take();
      const StopReason why = first == SIGINT    ? StopReason::SigInt
                             : first == SIGTERM ? StopReason::SigTerm
                                                : StopReason::Requested;
      m.requestStop(why);
    } else if (ready == 2) {
      statsTimer->consume();
      stats.run();
    }
  }
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) { return tarnwick::run(argc, argv); }
