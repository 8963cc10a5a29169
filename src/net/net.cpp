/*
 * Opens TCP connections by dialling or accepting, and moves bytes over them under deadlines. The
 * sockets made here are non-blocking: reads, writes and accepts try the system call first, wait in
 * WaitSocket when it would block, then try again, so a wake-up without data costs one more turn of
 * the loop. DialTCP and Listener::accept hand out a Conn that owns its descriptor, and LineReader
 * cuts the bytes of a Stream into lines and bodies through one shared buffer. Failures of system
 * calls come back as errors carrying the errno text.
 */
#include "net/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tarnwick::net {

namespace {

// The code is a parameter because it does not always come from errno: a failed connect reports its
// own through SO_ERROR.
errors::Error sysError(const std::string& what, int err) {
  return errors::Error(what + ": " + std::strerror(err));
}

// One non-blocking connect attempt, ended by `deadline` or by stopFd; `timeout` is the whole
// dial's, for the error.
errors::Result<UniqueFd> connectOne(const addrinfo* ai, const std::string& hp,
                                    Clock::time_point deadline, std::chrono::milliseconds timeout,
                                    int stopFd) {
  // SOCK_NONBLOCK makes connect return at once with EINPROGRESS, so that the wait below can be
  // bounded and stopped. SOCK_CLOEXEC keeps the socket out of programs this process executes.
  UniqueFd fd(
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (!fd) return sysError("connect " + hp, errno);
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) return sysError("connect " + hp, errno);
  switch (WaitSocket(fd.get(), POLLOUT, deadline, stopFd)) {
    case SocketWait::Ready: break;
    case SocketWait::Stopped: return errors::Error("connect " + hp + ": stopped");
    case SocketWait::TimedOut:
      return errors::Error("connect " + hp + ": timed out after " + TimeoutText(timeout));
    case SocketWait::Failed: return sysError("connect " + hp, errno);
  }
  // Writable means only that the attempt is over, not that it succeeded. SO_ERROR holds the
  // outcome: 0 when connected, otherwise a code such as ECONNREFUSED.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) soerr = errno;
  if (soerr != 0) return sysError("connect " + hp, soerr);
  return fd;
}

}  // namespace

// Splits without checking that the port is a number. "[::1]:80" has its bracket at index 4, so the
// host is the 3 characters from 1, "::1", and the port starts at 6, "80".
std::optional<HostPort> SplitHostPort(std::string_view text) {
  HostPort hp;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // A bracketed host needs a colon right after the bracket: "[::1]" and "[::1]80" both give
    // none.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    hp.host = text.substr(1, close - 1);
    hp.port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    hp.host = text.substr(0, colon);
    hp.port = text.substr(colon + 1);
    // The split was at the last colon, so another one in the host means a bare IPv6 address such
    // as "::1:80", where the port cannot be told from the address. Those need brackets.
    if (hp.host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.host.empty() || hp.port.empty()) return std::nullopt;
  return hp;
}

// Accepts 1 to 65535 in decimal digits, leading zeros included ("0080" is 80). An empty text
// leaves n at 0 and so gives none.
std::optional<uint16_t> ParsePort(std::string_view text) {
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once past 65535, n stops growing, so a long run of digits cannot wrap round into the valid
    // range: the largest value it can reach is 65535 * 10 + 9. The remaining characters are still
    // checked.
    n = n > 65535 ? n : n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

// Whole seconds are written as such: 2000 gives "2s", 1500 gives "1500ms".
std::string TimeoutText(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// The descriptor stays open, so its number cannot be reused while another thread is still reading
// from it; that thread's recv then reports the end of the stream.
void Conn::shutdownBoth() const { ::shutdown(fd_.get(), SHUT_RDWR); }

// Gives a positive count for data and 0 when the deadline passes; a closed connection is an error,
// unlike in recv. The size must not be 0, since recv would then return 0 and look like a close.
// Data that has already arrived is returned even after the deadline, because recv comes before the
// wait.
errors::Result<size_t> Conn::readSome(char* buf, size_t size, Clock::time_point deadline,
                                      int stopFd) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return errors::Error("read: connection closed");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("read", errno);
    switch (WaitSocket(fd_.get(), POLLIN, deadline, stopFd)) {
      case SocketWait::Ready: break;
      case SocketWait::Stopped: return errors::Error("read: stopped");
      case SocketWait::TimedOut: return size_t{0};
      case SocketWait::Failed: return sysError("read", errno);
    }
  }
}

errors::MaybeError Conn::writeAll(std::string_view data, Clock::time_point deadline,
                                  size_t* written) {
  return net::WriteAll(fd_.get(), data, deadline, written);
}

// The deadline is fixed before the lookup, so lookup time and all attempts share one timeout: with
// 5 s, a lookup of 1 s leaves 4 s for connecting. Addresses are tried in the resolver's order, the
// first to connect wins, and otherwise the last attempt's error is returned.
errors::Result<std::unique_ptr<Conn>> DialTCP(const std::string& hostport,
                                              std::chrono::milliseconds timeout, int stopFd) {
  auto deadline = Clock::now() + timeout;
  std::optional<HostPort> hp = SplitHostPort(hostport);
  if (!hp) return errors::Error("address " + hostport + ": expected host:port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc =
      ::getaddrinfo(std::string(hp->host).c_str(), std::string(hp->port).c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno; the other codes have their own texts.
    std::string msg = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return errors::Error("lookup " + hostport + ": " + msg);
  }
  // Freed on every way out, a failed allocation's included.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(res, ::freeaddrinfo);
  errors::Error last("connect " + hostport + ": no address");
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(ai, hostport, deadline, timeout, stopFd);
    if (fd.ok()) return std::make_unique<Conn>(std::move(fd).value());
    last = fd.error();
    // A timeout or a stop ends the whole dial, not just this address.
    if (Clock::now() >= deadline || WaitFirst({stopFd}, 0) == 0) break;
  }
  return last;
}

LineReader::LineReader(Stream& stream, size_t bufSize, size_t maxLine, int stopFd)
    : stream_(stream), stopFd_(stopFd), buf_(bufSize, '\0'), maxLine_(maxLine) {}

// Bytes in [start_, end_) of buf_ are received but not yet handed out, and stay for the next
// readLine or readExact. With "ab\ncd" buffered, the first call returns "ab" and leaves start_ at
// 3; the next takes "cd" and reads on for its line feed. A line may be longer than the buffer.
errors::Result<std::string> LineReader::readLine(Clock::time_point deadline) {
  std::string line;
  for (;;) {
    // Take what the buffer holds up to a line feed.
    if (start_ < end_) {
      const char* b = buf_.data() + start_;
      const void* lf = std::memchr(b, '\n', end_ - start_);
      size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - b) : end_ - start_;
      // Checked before appending, so line never exceeds maxLine_. The line feed is not counted.
      if (line.size() + take > maxLine_)
        return errors::Error("read: line longer than " + std::to_string(maxLine_) + " bytes");
      line.append(b, take);
      start_ += take;
      if (lf) {
        // Steps over the line feed; a carriage return before it stays in the line.
        ++start_;
        return line;
      }
    }
    start_ = end_ = 0;
    auto got = stream_.readSome(buf_.data(), buf_.size(), deadline, stopFd_);
    if (!got.ok() || got.value() == 0) {
      // These bytes have already left the buffer, so they are kept in partial_ when the read fails
      // or times out. The next readLine starts with an empty line.
      partial_ = std::move(line);
      if (!got.ok()) return got.error();
      return errors::Error("read: no whole line within the read deadline");
    }
    end_ = got.value();
  }
}

// Drains the buffer first, since body bytes often arrive in the same read as the line before them.
// Bytes beyond n stay buffered, and n of 0 returns an empty string without reading.
errors::Result<std::string> LineReader::readExact(size_t n, Clock::time_point deadline) {
  if (n > maxLine_)
    return errors::Error("read: body longer than " + std::to_string(maxLine_) + " bytes");
  std::string out;
  out.reserve(n);
  for (;;) {
    size_t take = std::min(n - out.size(), end_ - start_);
    out.append(buf_.data() + start_, take);
    start_ += take;
    if (out.size() == n) return out;
    start_ = end_ = 0;
    auto got = stream_.readSome(buf_.data(), buf_.size(), deadline, stopFd_);
    if (!got.ok()) return got.error();
    if (got.value() == 0) return errors::Error("read: no whole body within the read deadline");
    end_ = got.value();
  }
}

// inet_pton takes numeric addresses only, so nothing is looked up: "::1" passes, "localhost" and
// "[::1]" do not. The buffer fits the larger of the two address forms.
bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// IPv6 addresses are put in brackets, so the result has the form SplitHostPort takes. A socket
// with no peer gives "?".
std::string PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return "?";
  char buf[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "[" + a temporary here.
  std::string out = "[";
  out += buf;
  out += "]:" + std::to_string(ntohs(a->sin6_port));
  return out;
}

namespace {

// A new socket bound at `ss`, with SO_REUSEADDR when `reuse`, listening when `listenNow`; none,
// with errno set, when the system refused it.
UniqueFd boundSocket(const sockaddr_storage& ss, socklen_t len, bool reuse, bool listenNow) {
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  int one = 1;
  if (reuse) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) < 0 ||
      (listenNow && ::listen(fd.get(), 64) < 0))
    return UniqueFd();  // closing keeps errno
  return fd;
}

}  // namespace

errors::Result<std::unique_ptr<Listener>> ListenTCP(const std::string& ip, int port,
                                                    bool listenNow) {
  const std::string where = "cannot listen on " + ip + " port " + std::to_string(port);
  sockaddr_storage ss{};
  socklen_t len;
  // Both pointers view the same storage, so after getsockname refills ss they read the address
  // actually bound.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // Must precede the casts to uint16_t, which would turn 65536 into 0, a request for any free
  // port.
  if (port < 0 || port > 65535) return errors::Error(where + ": no such port");
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return errors::Error(where + ": not an IP address");
  }
  UniqueFd fd;
  if (listenNow) {
    fd = boundSocket(ss, len, true, true);
  } else {
    // Bound without SO_REUSEADDR, the port is this socket's alone while it does not listen: a
    // connection attempt is refused, and so is another bind, even one with SO_REUSEADDR.
    fd = boundSocket(ss, len, false, false);
    if (!fd && errno == EADDRINUSE) {
      // The closing connections of an earlier listener (TIME_WAIT) keep such a bind out for a
      // minute, though nothing else has the port: a listener made and closed at once tells.
      // Then the port is bound as a listening one would be, but not held against another
      // bind until it listens.
      if (boundSocket(ss, len, true, true)) {  // closed at once
        // Another process may take the port between the two binds; this one then fails and its
        // errno is reported below.
        fd = boundSocket(ss, len, true, false);
      } else {
        // The trial bind may have left another errno; the error to report is the first bind's.
        errno = EADDRINUSE;
      }
    }
  }
  if (!fd) return sysError(where, errno);
  // With port 0 the system picks a free port, which is known only by asking here.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) < 0)
    return sysError(where, errno);
  int bound = ss.ss_family == AF_INET ? ntohs(v4->sin_port) : ntohs(v6->sin6_port);
  // The allocation comes before `fd` is moved from: when it fails, `fd` closes the socket.
  return std::unique_ptr<Listener>(new Listener(std::move(fd), bound));
}

errors::MaybeError Listener::listen() {
  // The connections it takes inherit the option: their closing ones never keep a later
  // listener off the port.
  int one = 1;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::listen(fd_.get(), 64) < 0) return sysError("listen", errno);
  return std::nullopt;
}

errors::Result<std::unique_ptr<Conn>> Listener::accept(int stopFd) {
  for (;;) {
    // An accepted socket does not inherit the listener's non-blocking flag on Linux, so the flags
    // are given again.
    UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd) return std::make_unique<Conn>(std::move(fd));
    // ECONNABORTED concerns one connection that went away before it was taken; the listener itself
    // still works.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("accept", errno);
    switch (WaitSocket(fd_.get(), POLLIN, Clock::time_point::max(), stopFd)) {
      case SocketWait::Ready: break;
      case SocketWait::Stopped: return errors::Error("accept: stopped");
      case SocketWait::TimedOut: break;  // never, without a deadline
      case SocketWait::Failed: return sysError("accept", errno);
    }
  }
}

// The deadline is consulted only when the socket's send buffer is full. After a failure, *written
// tells how many bytes the kernel had already taken.
errors::MaybeError WriteAll(int fd, std::string_view data, Clock::time_point deadline,
                            size_t* written) {
  size_t off = 0;
  if (written != nullptr) *written = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n >= 0) {
      // send may take only a part: of 10 bytes it may accept 6, and the next turn offers the last
      // 4.
      off += static_cast<size_t>(n);
      if (written != nullptr) *written = off;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("write", errno);
    switch (WaitSocket(fd, POLLOUT, deadline, -1)) {
      case SocketWait::Ready: break;
      case SocketWait::Stopped: break;  // never, without a stop descriptor
      case SocketWait::TimedOut: return errors::Error("write: timed out");
      case SocketWait::Failed: return sysError("write", errno);
    }
  }
  return std::nullopt;
}

errors::Result<Ticker> Ticker::make(std::chrono::seconds period) {
  UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  itimerspec t{};
  t.it_interval.tv_sec = period.count();
  // it_value sets the first tick, one period from now. A zero there disarms the timer, so a period
  // of 0 never ticks.
  t.it_value.tv_sec = period.count();
  if (!fd || ::timerfd_settime(fd.get(), 0, &t, nullptr) < 0) return sysError("timerfd", errno);
  return Ticker(std::move(fd));
}

// Reading clears the count of expirations, so the descriptor is not readable again until the next
// tick, and several missed ticks are consumed as one. With no tick pending, the non-blocking read
// returns at once.
void Ticker::consume() {
  uint64_t n;
  while (::read(fd_.get(), &n, sizeof n) < 0 && errno == EINTR) {}
}

}  // namespace tarnwick::net
