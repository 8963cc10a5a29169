// The line-JSON pool session: one TCP connection over which each side writes one JSON object
// per line. The miner logs in, the pool pushes jobs, the miner submits shares and keep-alives.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/tarnwick/pool.h"
#include "cmd/tarnwick/state.h"
#include "common/errors/result.h"

namespace tarnwick {

// Opens a TCP connection to "host:port" ("[v6addr]:port" for IPv6 literals), trying every
// address the name resolves to, within `timeout` overall. A close of stopCh ends the attempt
// at once with an error. The descriptor of the connection is non-blocking.
errors::Result<std::shared_ptr<Conn>> dialTCP(const std::string& hostport,
                                              std::chrono::milliseconds timeout);

// Reads whole lines from a non-blocking descriptor through a buffer of `bufSize` bytes. A line
// may be longer than the buffer; one longer than `maxLine` bytes ends the reading with an error
// rather than growing without bound.
class LineReader {
 public:
  LineReader(int fd, size_t bufSize, size_t maxLine);
  // Gives the next line without its line feed (a carriage return before it is kept), or the
  // error that ended the reading: end of stream, a failed read, or `deadline` passed before the
  // line was whole. A partial last line is dropped.
  errors::Result<std::string> readLine(std::chrono::steady_clock::time_point deadline);

 private:
  int fd_;
  std::string buf_;
  size_t start_ = 0, end_ = 0;  // unread bytes are buf_[start_, end_)
  size_t maxLine_;
};

// Writes all of `data` to a non-blocking socket before `deadline`, never raising SIGPIPE.
// `written`, when given, receives the number of bytes that went out, also on an error.
errors::MaybeError writeAll(int fd, std::string_view data,
                            std::chrono::steady_clock::time_point deadline,
                            size_t* written = nullptr);

// What a received line asks of the session that read it.
enum class LineOutcome { Continue, LoginRefused };

// Handles one line received by a session: a job notification goes to setJob; the first other
// line is the login reply (it sets connected, logs and emits a status record, and moves
// `loggedIn` to true); later ones are share replies that move the counters. A refused login is
// logged and reported as LoginRefused; the session then ends the process with status 2.
LineOutcome handleLine(std::string_view line, bool& loggedIn, const std::string& pool,
                       const std::string& user, const std::string& worker);

// Stores `c` as the live connection in curConn, under connMu.
void setConn(std::shared_ptr<Conn> c);

// Runs one session against `pool`: connect, log in, read lines until the connection fails.
// Gives the error that ended it. A login refused by the pool ends the process with status 2.
errors::Error stratumSession(const std::string& pool, const std::string& user,
                             const std::string& worker);

}  // namespace tarnwick
