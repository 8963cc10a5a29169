// The socket layer of the line protocol, both ends: dialling with a deadline, listening and
// accepting, the byte stream that plain TCP and TLS connections both are, the capped line
// reader over it, whole writes with a deadline, a periodic ticker, and the connection that owns
// its socket. Every wait also watches a stop descriptor, so that a requested stop ends it at
// once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/result.h"
#include "net/fd.h"
#include "net/wait.h"

namespace tarnwick::net {

// A connection's byte stream: plain TCP (Conn) or TLS over it. One thread may read while
// another writes; any thread may shut it down.
class Stream {
 public:
  virtual ~Stream() = default;
  // The socket underneath, non-blocking.
  virtual int fd() const = 0;
  // Waits until bytes have arrived and reads at most `n` of them into `buf`. Gives their
  // count (at least 1), 0 when `deadline` passed first, or the error: "read: connection
  // closed" at the end of the stream, "read: stopped" when `stopFd` became readable, or the
  // failed read.
  virtual errors::Result<size_t> readSome(char* buf, size_t n, Clock::time_point deadline,
                                          int stopFd) = 0;
  // Writes all of `data` before `deadline` (see the free WriteAll below for the errors).
  // `written`, when given, receives the number of bytes that went out, also on an error.
  virtual errors::MaybeError writeAll(std::string_view data, Clock::time_point deadline,
                                      size_t* written) = 0;
  // shutdown(2) of the socket in both directions, which wakes a blocked read or write; the
  // result is ignored.
  virtual void shutdownBoth() const = 0;
};

// An open TCP connection. It owns its socket and closes it when destroyed; other threads may
// only shut it down, which wakes a blocked read or write without racing the descriptor's reuse.
class Conn final : public Stream {
 public:
  explicit Conn(UniqueFd fd) : fd_(std::move(fd)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  int fd() const override { return fd_.get(); }
  errors::Result<size_t> readSome(char* buf, size_t n, Clock::time_point deadline,
                                  int stopFd) override;
  errors::MaybeError writeAll(std::string_view data, Clock::time_point deadline,
                              size_t* written) override;
  void shutdownBoth() const override;

 private:
  UniqueFd fd_;
};

// "host:port", or "[host]:port" for an IPv6 literal, split at the port's colon. Nothing when
// the text has neither form: no colon, an unclosed bracket, a colon in a host without
// brackets, an empty host or port. The parts are views of text.
struct HostPort {
  std::string_view host, port;
};
std::optional<HostPort> SplitHostPort(std::string_view text);

// A TCP port written in decimal digits, 1 to 65535; nothing for any other text (empty, a sign,
// white space, 0, too large).
std::optional<uint16_t> ParsePort(std::string_view text);

// Opens a TCP connection to "host:port" ("[v6addr]:port" for IPv6 literals), trying every
// address the name resolves to, within `timeout` overall. `stopFd` readable ends the attempt at
// once with an error ("connect HOST:PORT: stopped"); the time-out is "connect HOST:PORT: timed
// out after 15s", naming `timeout` (TimeoutText). The connection's descriptor is non-blocking.
errors::Result<std::unique_ptr<Conn>> DialTCP(const std::string& hostport,
                                              std::chrono::milliseconds timeout, int stopFd);

// True when `host` is an IPv4 or IPv6 address literal (no brackets).
bool IsIPLiteral(const std::string& host);

// The peer of a connected socket as address:port ([address]:port for IPv6), or "?".
std::string PeerName(int fd);

// A TCP socket bound to one local address, listening once listen() was called. It owns its
// socket; accept() may be called from one thread at a time.
class Listener {
 public:
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // The port bound (the one the system chose, when 0 was asked for).
  int port() const { return port_; }
  // Starts listening, with a backlog of 64. Until then a connection attempt is refused.
  errors::MaybeError listen();
  // Waits for the next connection, whose descriptor is non-blocking. An error when `stopFd`
  // became readable ("accept: stopped") or accept(2) failed ("accept: Too many open files");
  // connections that went away before they were taken are skipped.
  errors::Result<std::unique_ptr<Conn>> accept(int stopFd);

 private:
  friend errors::Result<std::unique_ptr<Listener>> ListenTCP(const std::string&, int, bool);
  Listener(UniqueFd fd, int port) : fd_(std::move(fd)), port_(port) {}
  UniqueFd fd_;
  int port_;
};

// Binds the address literal `ip` at `port` (0 for any free one) and listens on it when
// `listenNow`, with SO_REUSEADDR. Bound for a later listen(), the port is held: connection
// attempts are refused and another bind of it fails until then (unless closing connections of
// an earlier listener were still on the port). The error names both: "cannot listen on
// 127.0.0.1 port 80: Permission denied".
errors::Result<std::unique_ptr<Listener>> ListenTCP(const std::string& ip, int port,
                                                    bool listenNow);

// Reads whole lines from a stream through a buffer of `bufSize` bytes. A line may be longer
// than the buffer; one longer than `maxLine` bytes ends the reading with an error rather than
// growing without bound. The stream must outlive the reader.
class LineReader {
 public:
  LineReader(Stream& stream, size_t bufSize, size_t maxLine, int stopFd = -1);
  // Gives the next line without its line feed (a carriage return before it is kept), or the
  // error that ended the reading: end of stream, a failed read, `deadline` passed before the
  // line was whole, or `stopFd` readable. A partial last line is dropped.
  errors::Result<std::string> readLine(Clock::time_point deadline);
  // Gives the next `n` bytes, whatever they hold, or the error that ended the reading as for
  // readLine ("read: no whole body within the read deadline" when `deadline` passed first).
  // `n` above the line cap is an error without reading.
  errors::Result<std::string> readExact(size_t n, Clock::time_point deadline);
  // The descriptor that ends a wait from now on (a session that a probe opened and that is now
  // mined for watches the stop request instead of the probe's end).
  void setStopFd(int stopFd) { stopFd_ = stopFd; }
  // What the last readLine that failed had of its line (the bytes received since the last
  // line feed), for telling what the peer speaks.
  const std::string& partial() const { return partial_; }

 private:
  Stream& stream_;
  int stopFd_;
  std::string buf_;
  std::string partial_;
  size_t start_ = 0, end_ = 0;  // unread bytes are buf_[start_, end_)
  size_t maxLine_;
};

// Writes all of `data` to a non-blocking socket before `deadline`, never raising SIGPIPE. A
// deadline passed gives "write: timed out". `written`, when given, receives the number of bytes
// that went out, also on an error.
errors::MaybeError WriteAll(int fd, std::string_view data, Clock::time_point deadline,
                            size_t* written = nullptr);

// A periodic timer on a descriptor, readable at each tick; the first tick comes one period
// after it was made.
class Ticker {
 public:
  // The running timer, or the error ("timerfd: REASON") when it cannot be made: a timer that
  // never ticks would silently leave out whatever it paces.
  static errors::Result<Ticker> make(std::chrono::seconds period);
  Ticker(Ticker&&) noexcept = default;
  Ticker& operator=(Ticker&&) noexcept = default;
  int fd() const { return fd_.get(); }
  // Takes the ticks that are due, so that the descriptor is no longer readable.
  void consume();

 private:
  explicit Ticker(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// A time-out as the errors name it ("timed out after 15s"): whole seconds, or milliseconds
// ("1500ms") when it is not a whole number of seconds.
std::string TimeoutText(std::chrono::milliseconds timeout);

}  // namespace tarnwick::net
