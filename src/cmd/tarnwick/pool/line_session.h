// The line protocol's session: one TCP (or TLS) connection over which each side writes one
// JSON object per line. The miner logs in, the pool pushes jobs, the miner submits shares and
// keep-alives from the session's submitter.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tarnwick/pool/endpoint.h"
#include "cmd/tarnwick/pool/session.h"
#include "cmd/tarnwick/pool/submitter.h"
#include "net/net.h"
#include "net/proxy.h"
#include "net/tls.h"
#include "records/records.h"

namespace tarnwick {

class Miner;

// What a received line asks of the session that read it.
enum class LineOutcome { Continue, LoginRefused };

// One connection to the endpoint at position `at` of `endpoints` (the list outlives the
// session). open() connects (and, for a TLS endpoint, runs the handshake, after which the
// "tls: ..." line is logged), writes the login and reads up to the login reply; run() reads
// lines until the connection fails or the stop is requested. A session lives one try. Every
// way out ends the submitter and shuts the connection down; the error the submitter ended the
// session with is the session's error. With a `proxy` (which outlives the session) the
// connection goes through it (DialViaProxy), never directly, and TLS runs inside the tunnel
// with the pool's name, certificate check and pins.
class LineSession final : public Session {
 public:
  LineSession(Miner& m, const std::vector<Endpoint>& endpoints, size_t at, net::TLSConfig tls,
              std::string user, std::string worker, const net::Proxy* proxy = nullptr);
  ~LineSession() override;
  LineSession(const LineSession&) = delete;
  LineSession& operator=(const LineSession&) = delete;

  // The line protocol's: 1 s doubled up to 32 s, a lost session clears the work.
  const SessionRules& rules() const override;
  errors::MaybeError open(OpenMode mode, int stopFd) override;
  void activate() override;
  errors::Error run() override;
  errors::MaybeError submit(const Share& s) override;
  void end() override;

  // Handles one received line: a job notification is published (held, for a probe); the
  // first other line is the login reply (it logs "logged in ...", sets connected with its
  // status record unless this is a probe, and marks the session logged in); later ones are
  // share replies, counted by countVerdict. A refused login (an "error" of any kind but null
  // in the login reply) is reported as LoginRefused, with the pool's message in refusal(), not
  // logged: the session asks the miner to stop for it, and its "login failed" line is the
  // exit's own.
  LineOutcome handleLine(std::string_view line);
  bool loggedIn() const { return loggedIn_; }
  const std::string& refusal() const { return refusal_; }

 private:
  class Sender;
  class FirstError;

  void publish(records::Job job);
  // Ends the submitter, shuts the connection down; gives the first failure: the submitter's if
  // it failed before, else `err`.
  errors::Error finish(errors::Error err);
  // What readLines reads up to: the login reply, the first job that can be mined, or an error.
  enum class Until { Login, Work, End };
  // Reads lines until `until` (giving no error) or an error, each line within `each`. From the
  // login reply on, a session without a job that can be mined ends 60 s after that reply.
  errors::Error readLines(Until until, std::chrono::seconds each);

  Miner& m_;
  const std::vector<Endpoint>& eps_;
  const size_t at_;
  const net::TLSConfig tls_;
  const std::string user_, worker_;
  const net::Proxy* const proxy_;

  OpenMode mode_ = OpenMode::Mine;
  bool loggedIn_ = false;
  bool hadJob_ = false;                           // a job that can be mined has come
  std::optional<net::Clock::time_point> jobDue_;  // set at a login reply without such a job
  std::optional<std::string> firstLine_;          // the start of the pool's first line, once read
  std::string refusal_;
  bool finished_ = false;
  std::optional<records::Job> pending_;  // a probe's latest job, published at activation
  std::unique_ptr<net::Stream> c_;
  std::unique_ptr<Sender> sender_;
  std::unique_ptr<FirstError> failed_;
  std::optional<net::LineReader> reader_;
  // Made with the session's descriptors in open, started there (mine mode) or at activate.
  std::optional<Submitter> submitter_;
};

}  // namespace tarnwick
