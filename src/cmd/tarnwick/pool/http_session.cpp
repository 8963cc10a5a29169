#include "cmd/tarnwick/pool/http_session.h"

#include <new>
#include <utility>

#include "cmd/tarnwick/miner.h"
#include "cmd/tarnwick/pool/verdict.h"
#include "common/printable.h"

namespace tarnwick {

HTTPSession::HTTPSession(Miner& m, const std::vector<Endpoint>& bases, size_t at,
                         const net::TLSConfig& tls, const std::string& user, std::string worker,
                         const net::Proxy* proxy)
    : m_(m),
      bases_(bases),
      at_(at),
      user_(user),
      worker_(std::move(worker)),
      base_(stripTrailingSlashes(bases[at].address)),
      shown_(EscapeText(base_ + "/work")) {
  pollClient_.pin(tls.pins);
  submitClient_.pin(tls.pins);
  if (proxy) {
    const Endpoint& ep = bases[at];
    const std::string target =
        (ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host) + ":" + ep.port;
    pollClient_.useProxy(*proxy, target);
    submitClient_.useProxy(*proxy, target);
  }
  // The user is percent-encoded so that a name with '&', '#' or spaces stays one query value.
  workURL_ = base_ + "/work?login=" + pollClient_.escape(user);
}

const SessionRules& HTTPSession::rules() const {
  static constexpr SessionRules kHTTP{std::chrono::milliseconds(kPollEveryMs),
                                      false,
                                      false,
                                      Miner::Record::OnChange,
                                      "getwork",
                                      true};
  return kHTTP;
}

namespace {

// What a 200 reply without a job held instead: the pool's "error" text in quotes, when it gave
// one. Not escaped yet: the line that shows it escapes it (the runner's switch line does too).
std::string withoutJobText(const errors::Result<std::string>& body) {
  std::string text = "the pool answered without a job";
  if (body.ok()) {
    if (std::optional<std::string> said = records::ReadReplyError(body.value()))
      text += ": \"" + *said + "\"";
  }
  return text;
}

}  // namespace

errors::Result<HTTPSession::Polled> HTTPSession::poll(OpenMode mode, int stopFd) {
  // With one base the session says what goes wrong; in a list, the runner's switch line does.
  const bool alone = bases_.size() == 1;
  try {
    auto r = pollClient_.get(workURL_, stopFd);
    if (!r.ok()) {
      interrupted_ = true;
      if (mode == OpenMode::Mine) m_.setConnected(false);
      if (!alone) return r.error();
      if (!speaksNoHTTP(r.error())) {
        m_.logf("getwork: %s", EscapeText(r.error().message()).c_str());
        trouble_ = Trouble::NoReply;
      } else if (trouble_ != Trouble::NotHTTP) {
        m_.logf(
            "getwork: %s does not speak HTTP (a line-protocol port is given with -pool); "
            "polling goes on",
            shown_.c_str());
        trouble_ = Trouble::NotHTTP;
      }
      return r.error();
    }
    if (r.value().status != 200) {
      interrupted_ = true;
      if (trouble_ != Trouble::Status || troubleStatus_ != r.value().status) {
        m_.logf("getwork: HTTP %ld from %s; polling goes on", r.value().status, shown_.c_str());
        trouble_ = Trouble::Status;
        troubleStatus_ = r.value().status;
      }
      return Polled::NoJob;
    }
    const errors::Result<std::string>& body = r.value().body;
    std::optional<records::Job> job;
    if (body.ok()) {
      auto read = records::ReadJobBody(body.value());
      if (read.ok()) job = std::move(read).value();
    }
    if (!job || records::Unusable(*job)) {
      if (auto err = withoutJob(mode, body, std::move(job))) return *err;
      return Polled::NoJob;
    }
    if (trouble_ != Trouble::None) m_.logf("getwork: polling works again");
    trouble_ = Trouble::None;
    if (mode == OpenMode::Probe) {
      pending_ = std::move(job);
    } else {
      m_.setJob(std::move(*job), at_, interrupted_);
      interrupted_ = false;
      m_.setConnected(true);
    }
    return Polled::Job;
  } catch (const std::bad_alloc&) {
    // A reply too large for the memory left counts as a poll without a reply.
    interrupted_ = true;
    if (mode == OpenMode::Mine) m_.setConnected(false);
    if (alone) m_.logf("getwork: out of memory");
    trouble_ = Trouble::NoReply;
    return errors::Error("out of memory");
  }
}

errors::MaybeError HTTPSession::withoutJob(OpenMode mode, const errors::Result<std::string>& body,
                                           std::optional<records::Job> job) {
  if (bases_.size() > 1) {
    // A base that answers without work holds no list: the poll fails and the runner moves on
    // (and says why). A Job read from the reply is still refused with its own line.
    interrupted_ = true;
    if (job && mode == OpenMode::Mine) m_.setJob(std::move(*job), at_);
    return errors::Error(withoutJobText(body));
  }
  if (!job) return std::nullopt;  // a body that is no Job changes nothing
  // With one base a Job that cannot be mined still counts as received: setJob refuses it with
  // its line ("bad job header: ..."), and the session says once what the pool said instead.
  m_.setJob(std::move(*job), at_);
  std::string line = "getwork: " + EscapeText(withoutJobText(body));
  if (trouble_ != Trouble::NoJob || troubleText_ != line) {
    m_.logf("%s", line.c_str());
    trouble_ = Trouble::NoJob;
    troubleText_ = std::move(line);
  }
  interrupted_ = true;
  m_.setConnected(true);
  return std::nullopt;
}

bool HTTPSession::pause() {
  int endFd;
  {
    std::lock_guard<std::mutex> lk(mu_);
    endFd = ending_ ? ending_->fd() : -1;
  }
  return net::WaitFirst({m_.stopCh.fd(), endFd}, kPollEveryMs) >= 0;
}

errors::MaybeError HTTPSession::open(OpenMode mode, int stopFd) {
  if (bases_.size() > 1) {
    // Only a session of a list can be ended by the return to a base ahead of it. A descriptor
    // the system refuses ends this try as a failed poll would (the runner says so).
    std::lock_guard<std::mutex> lk(mu_);
    if (!ending_ || ending_->isClosed()) {
      errors::Result<net::Event> made = net::Event::make();
      if (!made.ok()) return made.error();
      ending_ = std::make_unique<net::Event>(std::move(made).value());
    }
  }
  if (mode == OpenMode::Probe) {
    // A probe's exchange ends at once when the session it would replace has ended.
    auto polled = poll(mode, stopFd);
    if (!polled.ok()) return polled.error();
    if (polled.value() == Polled::NoJob) return errors::Error("no job");
    return std::nullopt;
  }
  // Shares go out from here on, before the first job comes.
  if (auto err = startSubmitter()) return err;
  for (;;) {
    auto polled = poll(mode);
    if (!polled.ok()) return endTry(polled.error());
    if (polled.value() == Polled::Job) return std::nullopt;
    if (pause()) return endTry(errors::Error("stopped"));
  }
}

void HTTPSession::activate() {
  if (pending_) {
    m_.setJob(std::move(*pending_), at_, interrupted_);
    interrupted_ = false;
    pending_.reset();
  }
  m_.setConnected(true);
  activateFailed_ = startSubmitter();
}

errors::Error HTTPSession::run() {
  if (activateFailed_) return endTry(*std::exchange(activateFailed_, std::nullopt));
  for (;;) {
    if (pause()) return endTry(errors::Error("stopped"));
    auto polled = poll(OpenMode::Mine);
    if (!polled.ok()) return endTry(polled.error());
  }
}

errors::MaybeError HTTPSession::startSubmitter() {
  // The last try's submitter is joined first: both would post through submitClient_.
  submitter_.reset();
  Submitter::Hooks hooks;  // each post stands alone: a lost share costs no other
  hooks.failed = [this](const errors::Error& e) { m_.logf("%s", e.message().c_str()); };
  errors::Result<Submitter::Descriptors> fds = Submitter::descriptors(hooks);
  if (!fds.ok()) return sayAlone(fds.error());
  submitter_.emplace(m_, bases_, at_, *this, std::move(hooks), std::move(fds).value());
  if (auto err = submitter_->start()) return sayAlone(*err);
  return std::nullopt;
}

errors::Error HTTPSession::endTry(errors::Error err) {
  if (submitter_) submitter_->end();
  return err;
}

errors::Error HTTPSession::sayAlone(errors::Error err) {
  if (bases_.size() == 1) m_.logf("getwork: %s", EscapeText(err.message()).c_str());
  return err;
}

void HTTPSession::end() {
  std::lock_guard<std::mutex> lk(mu_);
  if (ending_) ending_->close();
}

errors::MaybeError HTTPSession::submit(const Share& s) {
  auto r = submitClient_.post(base_ + "/submit",
                              records::WriteSubmitBody(*s.jobID, user_, s.nonce, worker_),
                              "application/json");
  if (!r.ok()) {  // the share is not sent again: the pool may have counted it
    logShareLost(m_, s, r.error());
    return r.error();
  }
  const auto& value = r.value().body;  // without a value: as a body that is not JSON
  records::SubmitReply rep =
      value.ok() ? records::ReadSubmitReplyLenient(value.value()) : records::SubmitReply{};
  countVerdict(m_, Protocol::HTTP, Verdict{rep.Accepted, rep.Block, rep.Error});
  return std::nullopt;
}

}  // namespace tarnwick
