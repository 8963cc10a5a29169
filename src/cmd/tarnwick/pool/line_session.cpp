#include "cmd/tarnwick/pool/line_session.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "cmd/tarnwick/miner.h"
#include "cmd/tarnwick/pool/verdict.h"
#include "common/printable.h"

namespace tarnwick {

namespace {

using std::chrono::seconds;

constexpr auto kConnectTimeout = seconds(15);
// A TLS handshake gets as long as a connect, from the moment the connection stands.
constexpr auto kHandshakeTimeout = seconds(15);
constexpr auto kReadTimeout = seconds(300);
// A probe's pool answers the login within this or counts as not back yet.
constexpr auto kProbeLoginTimeout = seconds(15);
constexpr auto kWriteTimeout = seconds(15);
constexpr auto kKeepaliveEvery = seconds(60);
// A pool that has taken the login but gives no job to mine within this holds the miner idle:
// the session ends (and a probe counts as failed), so that the next endpoint or the next try
// can give work.
constexpr auto kJobAfterLoginTimeout = seconds(60);
constexpr const char* kNoJobText = "no job within 60 s of the login";
constexpr size_t kReadBufferSize = 65536;
// Lines may be far longer than the read buffer, but a pool that never ends its line must not
// be able to take all of the machine's memory.
constexpr size_t kMaxLineBytes = size_t{16} << 20;

// The reason of a session that ended before the login, with a hint in parentheses where what
// the pool sent first (`head`), or a reset before it sent a line, tells that the endpoint
// speaks another protocol than the one given.
errors::Error withProtocolHint(errors::Error err, const Endpoint& ep, bool answered,
                               std::string_view head) {
  std::string hint;
  if (head.substr(0, 5) == "HTTP/") {
    hint = std::string("the pool answered in HTTP: use -http ") +
           (ep.tls ? "https://" : "http://") + ep.address;
  } else if (!ep.tls &&
             (net::BeginsTLSRecord(head) ||
              (!answered && err.message() == std::string("read: ") + std::strerror(ECONNRESET)))) {
    hint = "the pool may speak TLS: try stratum+ssl://" + ep.address;
  }
  if (hint.empty()) return err;
  return errors::Error(err.message() + " (" + hint + ")");
}

}  // namespace

// The first failure of a session in time (a broken write, the submitter's, the reader's): the
// session reports it rather than the closed connection it left behind.
class LineSession::FirstError {
 public:
  void set(errors::Error e) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!err_) err_ = std::move(e);
  }
  errors::MaybeError get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  errors::MaybeError err_;
};

// The writing side of one session: numbers requests and writes each whole under one lock.
class LineSession::Sender {
 public:
  Sender(net::Stream& c, FirstError& failed) : c_(c), failed_(failed) {}

  // Writes one request; the id is used up even when the write fails. The params are copied
  // only into the line written.
  errors::MaybeError send(std::string_view method, const std::vector<std::string_view>& params) {
    uint64_t n = id_.fetch_add(1) + 1;
    std::string line = records::WriteRequest(n, method, params);
    line.push_back('\n');
    std::lock_guard<std::mutex> lk(wmu_);
    size_t written = 0;
    auto err = c_.writeAll(line, net::Clock::now() + kWriteTimeout, &written);
    // Part of a line on the wire would run into the next request: the stream is no longer
    // usable, even where the caller goes on after the error (a keep-alive). The failure is the
    // session's reason before the shutdown makes the reader fail too.
    if (err && written > 0) {
      failed_.set(*err);
      c_.shutdownBoth();
    }
    return err;
  }

 private:
  net::Stream& c_;
  FirstError& failed_;
  std::atomic<uint64_t> id_{0};
  std::mutex wmu_;
};

LineSession::LineSession(Miner& m, const std::vector<Endpoint>& endpoints, size_t at,
                         net::TLSConfig tls, std::string user, std::string worker,
                         const net::Proxy* proxy)
    : m_(m),
      eps_(endpoints),
      at_(at),
      tls_(std::move(tls)),
      user_(std::move(user)),
      worker_(std::move(worker)),
      proxy_(proxy),
      failed_(std::make_unique<FirstError>()) {}

const SessionRules& LineSession::rules() const {
  static constexpr SessionRules kLine;
  return kLine;
}

LineSession::~LineSession() {
  if (c_) finish(errors::Error());
}

LineOutcome LineSession::handleLine(std::string_view line) {
  auto msg = records::ReadMessage(line);
  if (!msg.ok()) return LineOutcome::Continue;
  records::Message& pm = msg.value();
  // An "error" that is no error object refuses a login, and leaves any other line unread.
  if (pm.OtherError && (loggedIn_ || pm.Method == "job")) return LineOutcome::Continue;
  if (pm.Method == "job") {
    if (pm.Params.ok()) publish(std::move(pm.Params).value());
    return LineOutcome::Continue;
  }
  if (!loggedIn_) {
    if (pm.Error || pm.OtherError) {
      refusal_ = pm.Error ? std::move(pm.Error->Message) : std::move(*pm.OtherError);
      return LineOutcome::LoginRefused;
    }
    m_.logf("logged in to %s as %s.%s", EscapeText(eps_[at_].text).c_str(),
            EscapeText(user_).c_str(), EscapeText(worker_).c_str());
    if (mode_ == OpenMode::Mine) m_.setConnected(true);
    loggedIn_ = true;
    if (pm.Login.ok() && pm.Login.value().Job) publish(std::move(*pm.Login.value().Job));
    if (!hadJob_) jobDue_ = net::Clock::now() + kJobAfterLoginTimeout;
    return LineOutcome::Continue;
  }
  Verdict v;
  if (pm.Error) {
    v.error = pm.Error->Message;
  } else {
    const errors::Result<records::ShareResult>& res = pm.Share;
    if (!res.ok()) return LineOutcome::Continue;
    v.accepted = res.value().Accepted;
    v.block = res.value().Block;
  }
  countVerdict(m_, Protocol::Line, v);
  return LineOutcome::Continue;
}

void LineSession::publish(records::Job job) {
  const bool usable = !records::Unusable(job);
  hadJob_ = hadJob_ || usable;
  if (mode_ == OpenMode::Mine) {
    m_.setJob(std::move(job), at_);
  } else if (usable) {
    // A probe takes over with the last job it can mine.
    pending_ = std::move(job);
  }
}

errors::MaybeError LineSession::open(OpenMode mode, int stopFd) {
  mode_ = mode;
  auto dialed = proxy_ ? net::DialViaProxy(*proxy_, eps_[at_].address, kConnectTimeout, stopFd)
                       : net::DialTCP(eps_[at_].address, kConnectTimeout, stopFd);
  if (!dialed.ok()) return dialed.error();
  if (eps_[at_].tls) {
    auto secured = net::StartTLS(std::move(dialed).value(), eps_[at_].host, eps_[at_].address, tls_,
                                 kHandshakeTimeout, stopFd);
    if (!secured.ok()) return secured.error();
    m_.logf("%s", net::TLSLoginText(secured.value()->version(), secured.value()->leaf()).c_str());
    c_ = std::move(secured).value();
  } else {
    c_ = std::move(dialed).value();
  }

  sender_ = std::make_unique<Sender>(*c_, *failed_);
  // A write that fails breaks the stream (Sender::send shuts it down): the submitter ends, and
  // the shares after it wait for the next session.
  Submitter::Hooks hooks{kKeepaliveEvery, [this] { (void)sender_->send("keepalived", {}); }, true,
                         [this](const errors::Error& e) { failed_->set(e); }};
  // The session's own descriptors (the submitter's event, the keep-alive timer), taken before
  // the pool hears from it: a session that cannot have them ends with the reason and the next
  // one tries again, as after a lost connection.
  errors::Result<Submitter::Descriptors> fds = Submitter::descriptors(hooks);
  if (!fds.ok()) return finish(fds.error());
  submitter_.emplace(m_, eps_, at_, *this, std::move(hooks), std::move(fds).value());
  try {
    const std::string agent = std::string("tarnwick/") + version;
    if (auto err = sender_->send("login", {user_, worker_, agent})) return finish(*err);
    // Shares go out from here on, before the login reply; a probe's wait for activation.
    if (mode == OpenMode::Mine) {
      if (auto err = submitter_->start()) return finish(*err);
    }
    reader_.emplace(*c_, kReadBufferSize, kMaxLineBytes, stopFd);
    errors::Error err =
        readLines(Until::Login, mode == OpenMode::Probe ? kProbeLoginTimeout : kReadTimeout);
    // A probe takes the miner only once its pool has given work.
    if (loggedIn_ && mode == OpenMode::Probe && !hadJob_)
      err = readLines(Until::Work, kReadTimeout);
    if (loggedIn_ && (mode == OpenMode::Mine || hadJob_)) return std::nullopt;
    if (loggedIn_) return finish(err);
    return finish(withProtocolHint(std::move(err), eps_[at_], firstLine_.has_value(),
                                   firstLine_ ? *firstLine_ : reader_->partial()));
  } catch (const std::bad_alloc&) {
    // A line or job too large for the memory left: this session ends, the next one starts
    // afresh.
    return finish(errors::Error("out of memory"));
  }
}

void LineSession::activate() {
  mode_ = OpenMode::Mine;
  if (reader_) reader_->setStopFd(m_.stopCh.fd());
  m_.setConnected(true);
  if (pending_) {
    m_.setJob(std::move(*pending_), at_);
    pending_.reset();
  } else {
    // Mining on the last pool's job would find only shares that can no longer be sent.
    m_.cur.store(nullptr);
  }
  if (auto err = submitter_->start()) {
    failed_->set(*err);
    c_->shutdownBoth();
  }
}

errors::Error LineSession::run() {
  if (finished_) return failed_->get().value_or(errors::Error("session ended"));
  try {
    return finish(readLines(Until::End, kReadTimeout));
  } catch (const std::bad_alloc&) {
    return finish(errors::Error("out of memory"));
  }
}

errors::Error LineSession::readLines(Until until, std::chrono::seconds each) {
  for (;;) {
    auto deadline = net::Clock::now() + each;
    const bool waitingForJob = jobDue_ && !hadJob_;
    if (waitingForJob) {
      if (net::Clock::now() >= *jobDue_) return errors::Error(kNoJobText);
      deadline = std::min(deadline, *jobDue_);
    }
    auto line = reader_->readLine(deadline);
    if (!line.ok()) {
      if (waitingForJob && net::Clock::now() >= *jobDue_) return errors::Error(kNoJobText);
      return line.error();
    }
    if (!firstLine_) firstLine_ = line.value().substr(0, 8);
    if (handleLine(line.value()) == LineOutcome::LoginRefused) {
      // The exit path says so, unless a stop came first; this session says nothing more.
      m_.loginRefused(refusal_);
      return errors::Error("login refused");
    }
    if (until == Until::Login && loggedIn_) return errors::Error();
    if (until == Until::Work && hadJob_) return errors::Error();
  }
}

void LineSession::end() {
  if (c_) c_->shutdownBoth();
}

errors::Error LineSession::finish(errors::Error err) {
  if (finished_) return err;
  finished_ = true;
  // The reason is whichever failure came first: a submitter that failed before has set its
  // own; one whose write fails only because of the shutdown below must not take the place of
  // the reason the session ends for.
  failed_->set(std::move(err));
  // The submitter takes no more shares, then a write under way fails at once.
  if (submitter_) submitter_->end();
  if (c_) c_->shutdownBoth();
  if (submitter_) submitter_->join();
  return *failed_->get();
}

errors::MaybeError LineSession::submit(const Share& s) {
  if (auto err = sender_->send("submit", {*s.jobID, s.nonce})) {
    logShareLost(m_, s, *err);
    failed_->set(*err);
    c_->shutdownBoth();
    return err;
  }
  return std::nullopt;
}

}  // namespace tarnwick
