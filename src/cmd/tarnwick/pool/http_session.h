// The HTTP protocol's session: the work address of one base URL polled every 2 seconds, and
// shares posted to its submit address by the session's submitter.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/tarnwick/pool/endpoint.h"
#include "cmd/tarnwick/pool/httpclient.h"
#include "cmd/tarnwick/pool/session.h"
#include "cmd/tarnwick/pool/submitter.h"
#include "net/tls.h"
#include "records/records.h"

namespace tarnwick {

class Miner;

// The session with the base at position `at` of `bases` (the list outlives it). It lives as
// long as the process and is opened again after each try: it holds no connection of its own,
// only its two clients (one for the polls, one for its submitter), which keep their
// connections between exchanges. Its submitter runs from open (mine mode) or activate until
// the try ends. https peers are checked by `tls`'s pins when it has any. With a `proxy` both
// clients go through it (HTTPClient::useProxy).
class HTTPSession final : public Session {
 public:
  static constexpr int kPollEveryMs = 2000;

  HTTPSession(Miner& m, const std::vector<Endpoint>& bases, size_t at, const net::TLSConfig& tls,
              const std::string& user, std::string worker, const net::Proxy* proxy = nullptr);

  // HTTP's: the poll interval after each round; a lost session leaves the work to be mined.
  const SessionRules& rules() const override;
  // Mine: polls every 2 s until a poll brings a job (published, connected set) or fails.
  // Probe: one poll, whose job is held for activate().
  errors::MaybeError open(OpenMode mode, int stopFd) override;
  void activate() override;
  // Polls every 2 s until a poll gets no reply.
  errors::Error run() override;
  // Posts the share and counts the pool's verdict; when the exchange fails the share is lost
  // (never sent twice: the pool may have counted it), with a "share lost: ..." line, and the
  // next share is posted as ever.
  errors::MaybeError submit(const Share& s) override;
  void end() override;

 private:
  // What a poll that got a reply brought.
  enum class Polled { Job, NoJob };
  // One poll. Gives the error when no reply came, and in a list also when a 200 reply
  // brought no job that can be mined (the list moves on); else whether it brought one;
  // `stopFd` readable ends the exchange.
  // Trouble is logged when it begins or changes (a poll without a reply logs every time, when
  // this is the only base), and the first poll that brings a job after it says so.
  errors::Result<Polled> poll(OpenMode mode, int stopFd = -1);
  // A 200 reply without a job that can be mined, in `body` when it held a value: for a single
  // base the Job read from it (if any) is handed on as ever and what the pool said instead is
  // logged once per run of such replies; in a list it is the poll's failure.
  errors::MaybeError withoutJob(OpenMode mode, const errors::Result<std::string>& body,
                                std::optional<records::Job> job);
  // Waits the poll interval; tells whether the session is to end (stop, end()).
  bool pause();
  // Starts this try's submitter, once the last try's has finished; gives the error (said by
  // the session when it is the only base).
  errors::MaybeError startSubmitter();
  // Ends this try's submitter without waiting for a post under way; gives `err`.
  errors::Error endTry(errors::Error err);
  // Says `err` when this is the only base (in a list the runner's line does); gives it.
  errors::Error sayAlone(errors::Error err);

  Miner& m_;
  const std::vector<Endpoint>& bases_;
  const size_t at_;
  const std::string user_, worker_;
  const std::string base_;
  const std::string shown_;  // the work address as lines show it, without the login
  HTTPClient pollClient_, submitClient_;
  std::string workURL_;
  std::optional<records::Job> pending_;  // a probe's job, published at activation
  // What went wrong at the last poll that got no job.
  enum class Trouble { None, NoReply, NotHTTP, Status, NoJob };
  Trouble trouble_ = Trouble::None;
  long troubleStatus_ = 0;
  std::string troubleText_;  // NoJob: the line that said what the reply held
  // Set by a poll that failed (no reply, an error status, a reply without a job that can be
  // mined), cleared when a job is published: that job replaces the current work whatever its
  // id, as a pool that restarted may number its jobs from the start again.
  bool interrupted_ = false;
  std::mutex mu_;
  std::unique_ptr<net::Event> ending_;  // guarded by mu_; closed by end(); none for a single base
  // This try's submitter, or the last try's until the next one starts; the pool thread's.
  std::optional<Submitter> submitter_;
  errors::MaybeError activateFailed_;  // why activate() could not start the submitter
};

}  // namespace tarnwick
