// The test pool's plumbing: event lines on standard output, whole socket writes, a line reader,
// listening and accepting connections.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "testpool/pool.h"

namespace testpool {

constexpr size_t maxLine = size_t{1} << 20;  // longest request line or HTTP head/body

// Prints one event line with one write, so that lines of different threads never mix.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Sends all of data; false when the connection failed first.
bool sendAll(int fd, std::string_view data);

// A decimal number of at most 9 digits within lo..hi, or nothing.
std::optional<int> parseInt(const std::string& s, int lo, int hi);

// Binds host:port (IPv4 or IPv6 literal) and, unless told not to, listens on it; gives the
// socket and the port bound.
std::optional<std::pair<int, int>> listenOn(const std::string& host, int port,
                                            bool listenNow = true);

// The peer of a connection as address:port ([address]:port for IPv6), or "?".
std::string peerName(int fd);

// Prints the event line of a share's verdict.
void logVerdict(const Verdict& v, std::string_view jobID, std::string_view nonce,
                const std::string& who);

// Line-protocol connections (plain and TLS) are closed this many seconds after they were
// accepted; 0, the default, keeps them.
void setDropAfter(int seconds);
int dropAfterSeconds();

// Accepts connections for as long as the process runs, one thread per connection, at most 64
// at a time; serve owns the descriptor it is given.
void acceptLoop(Pool& pool, int listener, void (*serve)(Pool&, int));

// Reads lines (without their line feed and a carriage return before it) from a socket, until
// `until` when one is given.
class Lines {
 public:
  explicit Lines(int fd, std::optional<std::chrono::steady_clock::time_point> until = {})
      : fd_(fd), until_(until) {}
  // The next line, or nothing at the end of the stream, on an error, or past maxLine.
  std::optional<std::string> next() {
    for (;;) {
      auto lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() > maxLine) return std::nullopt;
      if (!fill()) return std::nullopt;
    }
  }
  // Exactly n more bytes, or nothing.
  std::optional<std::string> take(size_t n) {
    while (buf_.size() < n)
      if (!fill()) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

 private:
  bool fill() {
    char tmp[65536];
    for (;;) {
      if (until_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(
                        *until_ - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) == 0) return false;
      }
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }
  int fd_;
  std::optional<std::chrono::steady_clock::time_point> until_;
  std::string buf_;
};

}  // namespace testpool
