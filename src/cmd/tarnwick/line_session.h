// The line protocol's session: one TCP connection over which each side writes one JSON object
// per line. The miner logs in, the pool pushes jobs, the miner submits shares and keep-alives.
#pragma once

#include <string>
#include <string_view>

#include "cmd/tarnwick/endpoint.h"
#include "net/tls.h"
#include "common/errors/result.h"

namespace tarnwick {

class Miner;

// What a received line asks of the session that read it.
enum class LineOutcome { Continue, LoginRefused };

// Handles one line received by a session: a job notification goes to setJob; the first other
// line is the login reply (it sets connected, logs and emits a status record, and moves
// `loggedIn` to true); later ones are share replies, counted by countVerdict. A refused login is
// reported as LoginRefused with the pool's message in `refusal`, not logged: the session ends the
// process with status 2, and its "login failed" line is the exit's own.
LineOutcome handleLine(Miner& m, std::string_view line, bool& loggedIn, const std::string& pool,
                       const std::string& user, const std::string& worker,
                       std::string& refusal);

// Runs one session against `pool`: connect (and, for a TLS endpoint, the handshake, after which
// the "tls: ..." line is logged), log in, read lines until the connection fails or the stop is
// requested. Gives the error that ended it. A login refused by the pool ends the process with
// status 2.
errors::Error lineSession(Miner& m, const Endpoint& pool, const TLSConfig& tls,
                          const std::string& user, const std::string& worker);

}  // namespace tarnwick
