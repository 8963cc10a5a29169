/*
 * Carries the state that the mining threads share from start-up to exit. Pool threads bring jobs
 * in through setJob, which builds a complete work record and publishes it in cur, where the
 * workers pick it up; shares they find come back through offerShare. Log lines and status records
 * go out through the single writer, out. A stop passes once through stop(), which records the
 * reason before waking the waiters, so the exit path may call finalWords as soon as stopCh fires.
 * The process then ends by _Exit while other threads may still be using this object.
 */
#include "cmd/tarnwick/miner.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "cmd/tarnwick/exit_status.h"
#include "common/printable.h"
#include "pow/header.h"
#include "pow/kernel/kernel.h"

namespace tarnwick {

namespace {

// Steady rather than wall-clock time, so setting the system clock cannot shift the uptime computed
// from it.
int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string_view stopReasonText(StopReason r) {
  switch (r) {
    case StopReason::StopTyped: return "stop typed";
    case StopReason::EndOfInput: return "end of standard input";
    case StopReason::InputFailed: return "standard input failed";
    case StopReason::SigInt: return "SIGINT";
    case StopReason::SigTerm: return "SIGTERM";
    case StopReason::Requested: return "requested";
    case StopReason::LoginRefused: return "login refused";
    case StopReason::None: break;
  }
  // None ends up here, so before any stop the reason's text is empty.
  return "";
}

std::string stopLineText(StopReason r, int inputError) {
  std::string text(stopReasonText(r));
  // The errno value counts only for InputFailed. EBADF, for example, gives "standard input failed:
  // Bad file descriptor (nohup?)", while 0 leaves just the reason's name.
  if (r == StopReason::InputFailed && inputError != 0) {
    text += ": " + std::generic_category().message(inputError);
    if (inputError == EBADF) text += " (nohup?)";
  }
  return text;
}

// out must take the descriptor from the member stopCh, as the parameter has already been moved
// from. This relies on stopCh being declared before out in the class, because members are
// initialised in declaration order.
Miner::Miner(net::Event stop, ShareQueue submit)
    : stopCh(std::move(stop)), submitCh(std::move(submit)), out(stopCh.fd()) {}

errors::Result<std::unique_ptr<Miner>> Miner::make() {
  errors::Result<net::Event> stop = net::Event::make();
  if (!stop.ok()) return stop.error();
  errors::Result<ShareQueue> submit = ShareQueue::make(kQueueCapacity);
  if (!submit.ok()) return submit.error();
  return std::make_unique<Miner>(std::move(stop).value(), std::move(submit).value());
}

void Miner::requestStop(StopReason why, int inputError) { stop(why, inputError, {}); }

void Miner::loginRefused(std::string message) {
  stop(StopReason::LoginRefused, 0, std::move(message));
}

void Miner::stop(StopReason why, int inputError, std::string refusal) {
  // call_once holds a concurrent second caller until the first has finished. The sessions and
  // pollers wait on stopCh's descriptor, so closing it wakes every blocked read and connect.
  std::call_once(stopOnce_, [&] {
    refusal_ = std::move(refusal);  // published by the store of reason_ below
    inputError_.store(inputError);
    reason_.store(why);
    // Set before stopCh is closed, so a thread woken by the close already reads stopping as 1.
    stopping.exchange(1);
    stopCh.close();
  });
}

StopReason Miner::stopReason() const { return reason_.load(); }

std::string Miner::stopText() const { return stopLineText(reason_.load(), inputError_.load()); }

Miner::FinalWords Miner::finalWords(const std::tm& local) {
  // This return comes before connected is touched: a refused login adds neither a summary nor a
  // status record.
  if (reason_.load() == StopReason::LoginRefused)
    return {kRefused, logLine(local, "login failed: %s", EscapeText(refusal_).c_str())};
  const std::string reason = stopText();
  setConnected(false, Record::Never);
  // One reading of the counters for the summary and the last record: the pool threads still run
  // and may count a reply meanwhile. The last record says false for connected whatever a pool
  // thread has set the flag to since.
  StatusValues last = statusValues();
  last.connected = false;
  FinalWords words;
  words.text = logLine(local, "stopping: %s", reason.c_str());
  words.text += logLine(local, "exit: accepted=%" PRIu64 " rejected=%" PRIu64 " blocks=%" PRIu64,
                        last.accepted, last.rejected, last.blocks);
  if (std::optional<std::string> rec = statusRecord(last)) words.text += *rec;
  return words;
}

void Miner::markStarted() { startedNs_.store(monotonicNs()); }

std::optional<std::chrono::nanoseconds> Miner::sinceStarted() const {
  // Loaded once, so the value tested against kUnset is the same one subtracted below.
  int64_t s = startedNs_.load();
  if (s == kUnset) return std::nullopt;
  return std::chrono::nanoseconds(monotonicNs() - s);
}

void Miner::setRate(double rate) {
  std::lock_guard<std::mutex> lk(rateMu_);
  rateHs_ = rate;
}

double Miner::currentRate() const {
  std::lock_guard<std::mutex> lk(rateMu_);
  return rateHs_;
}

namespace {

std::string stampedLine(const char* fmt, va_list ap) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return vlogLine(local, fmt, ap);
}

}  // namespace

void Miner::logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = stampedLine(fmt, ap);
  va_end(ap);
  out.write(line);
}

StatusValues Miner::statusValues() const {
  StatusValues v;
  v.hashrate = currentRate();
  std::optional<std::chrono::nanoseconds> up = sinceStarted();
  v.uptimeSec = up ? truncatedSeconds(*up) : 0;
  // Each counter is loaded separately, so a reply counted in between can show in one and not in
  // another.
  v.accepted = accepted.load();
  v.rejected = rejected.load();
  v.connected = connected.load() == 1;
  v.blocks = blocks.load();
  return v;
}

void Miner::emitStatus() {
  if (std::optional<std::string> rec = statusRecord(statusValues())) out.write(*rec);
}

void Miner::setConnected(bool on, Record when) {
  // The exchange yields the previous value in the same step, so when two threads set the same new
  // state only one sees a change. Going from 0, the first setConnected(true) gets 0 and writes a
  // record; the second gets 1 and, under OnChange, writes none.
  const bool changed = connected.exchange(on ? 1 : 0) != (on ? 1u : 0u);
  if (when == Record::Always || (when == Record::OnChange && changed)) emitStatus();
}

void Miner::setJob(records::Job job, size_t pool, bool afterBreak) {
  // Checked before anything is replaced: a refused job leaves the current work in place.
  if (errors::MaybeError why = records::Unusable(job)) {
    logf("%s", EscapeText(why->message()).c_str());
    return;
  }
  // The pool's own witness is dropped: the workers write theirs.
  job.Header.Witness.clear();

  // A job of another pool is new even under the same id: its shares go elsewhere.
  std::shared_ptr<const work> old = cur.load();
  // Pool, id and share target must all match for a job to be dropped; the same id with a new
  // target is published. The comparison has to precede the move of JobID below.
  if (!afterBreak && old && old->pool == pool && *old->jobID == job.JobID &&
      old->job->ShareTarget == job.ShareTarget)
    return;

  auto w = std::make_shared<work>();
  w->jobID = std::make_shared<const std::string>(std::move(job.JobID));
  // fetch_add returns the old count, so the first record gets generation 1 and 0 remains the value
  // of a record not yet numbered.
  w->gen = genSeq.fetch_add(1) + 1;
  w->pool = pool;
  auto held = std::make_shared<const records::Job>(std::move(job));
  w->job = held;
  // The pointer addresses the header but owns the whole job, so holding hdr or a copy of it keeps
  // the job alive.
  w->hdr = std::shared_ptr<const pow::Header>(held, &held->Header);  // shares the job's header
  w->hasher = std::make_shared<const pow::kernel::JobHasher>(w->hdr);
  w->shareTarget = held->ShareTargetValue;
  w->blockTarget = held->BlockTargetValue;
  // Stored only once all fields are filled, since a worker may load the record at once and it must
  // not change afterwards.
  cur.store(w);
  logf("new job %s height=%" PRIu64 " share_diff=%" PRIu64, EscapeText(*w->jobID).c_str(),
       w->job->Height, w->job->ShareDiff);
}

void Miner::exitNow(int status) {
  out.close(net::Clock::now() + kExitWait);
  std::_Exit(status);
}

void Miner::exitLogged(int status, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line;
  try {
    line = stampedLine(fmt, ap);
  } catch (const std::bad_alloc&) {
    // The process ends either way; only its last word is lost.
  }
  va_end(ap);
  // One deadline covers both calls: if closing takes 2 of the 3 seconds, the last line has 1 left.
  const auto deadline = net::Clock::now() + kExitWait;
  out.close(deadline);
  out.writeFinal(line, deadline);
  std::_Exit(status);
}

void Miner::offerShare(Share s) {
  if (!submitCh.offer(std::move(s))) droppedShares.fetch_add(1);
}

}  // namespace tarnwick
