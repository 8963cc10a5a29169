#include "cmd/tarnwick/stratum.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/tarnwick/output.h"
#include "records/records.h"

namespace tarnwick {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto connectTimeout = seconds(15);
constexpr auto readTimeout = seconds(300);
constexpr auto writeTimeout = seconds(15);
constexpr auto keepaliveEvery = seconds(60);
constexpr size_t readBufferSize = 65536;
// Lines may be far longer than the read buffer, but a pool that never ends its line must not
// be able to take all of the machine's memory.
constexpr size_t maxLineBytes = size_t{16} << 20;

errors::Error sysError(const std::string& what, int err) {
  return errors::Error(what + ": " + std::strerror(err));
}

// Milliseconds left until `deadline`, rounded up so that a wait never ends early; 0 once past.
int msUntil(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<milliseconds>(left).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// Splits "host:port" or "[host]:port".
errors::Result<std::pair<std::string, std::string>> splitHostPort(const std::string& hp) {
  std::string host, port;
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos) return errors::Error("address " + hp + ": missing ']'");
    if (close + 1 >= hp.size() || hp[close + 1] != ':')
      return errors::Error("address " + hp + ": missing port");
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string::npos) return errors::Error("address " + hp + ": missing port");
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    if (host.find(':') != std::string::npos)
      return errors::Error("address " + hp + ": too many colons");
  }
  if (host.empty()) return errors::Error("address " + hp + ": missing host");
  if (port.empty()) return errors::Error("address " + hp + ": missing port");
  return std::make_pair(host, port);
}

// One non-blocking connect attempt, ended by `deadline` or by stopCh.
errors::Result<int> connectOne(const addrinfo* ai, const std::string& hp,
                               Clock::time_point deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    ai->ai_protocol);
  if (fd < 0) return sysError("connect " + hp, errno);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return sysError("connect " + hp, e);
  }
  for (;;) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {stopCh.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, msUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return sysError("connect " + hp, e);
    }
    if (p[1].revents != 0) {
      ::close(fd);
      return errors::Error("connect " + hp + ": stopped");
    }
    if (n == 0) {
      ::close(fd);
      return errors::Error("connect " + hp + ": timed out after 15s");
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) soerr = errno;
    if (soerr != 0) {
      ::close(fd);
      return sysError("connect " + hp, soerr);
    }
    return fd;
  }
}

}  // namespace

errors::Result<std::shared_ptr<Conn>> dialTCP(const std::string& hostport,
                                              std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto hp = splitHostPort(hostport);
  if (!hp.ok()) return hp.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp.value().first.c_str(), hp.value().second.c_str(), &hints, &res);
  if (rc != 0) {
    std::string msg = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return errors::Error("lookup " + hostport + ": " + msg);
  }
  errors::Error last("connect " + hostport + ": no address");
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(ai, hostport, deadline);
    if (fd.ok()) {
      ::freeaddrinfo(res);
      return std::make_shared<Conn>(fd.value());
    }
    last = fd.error();
    if (Clock::now() >= deadline || stopCh.isClosed()) break;
  }
  ::freeaddrinfo(res);
  return last;
}

LineReader::LineReader(int fd, size_t bufSize, size_t maxLine)
    : fd_(fd), buf_(bufSize, '\0'), maxLine_(maxLine) {}

errors::Result<std::string> LineReader::readLine(Clock::time_point deadline) {
  std::string line;
  for (;;) {
    // Take what the buffer holds up to a line feed.
    if (start_ < end_) {
      const char* b = buf_.data() + start_;
      const void* lf = std::memchr(b, '\n', end_ - start_);
      size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - b) : end_ - start_;
      if (line.size() + take > maxLine_)
        return errors::Error("read: line longer than " + std::to_string(maxLine_) + " bytes");
      line.append(b, take);
      start_ += take;
      if (lf) {
        ++start_;
        return line;
      }
    }
    start_ = end_ = 0;
    ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n > 0) {
      end_ = static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return errors::Error("read: connection closed");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("read", errno);
    int left = msUntil(deadline);
    if (left == 0) return errors::Error("read: no whole line within the read deadline");
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) < 0 && errno != EINTR) return sysError("read", errno);
  }
}

errors::MaybeError writeAll(int fd, std::string_view data, Clock::time_point deadline,
                            size_t* written) {
  size_t off = 0;
  if (written != nullptr) *written = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      if (written != nullptr) *written = off;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("write", errno);
    int left = msUntil(deadline);
    if (left == 0) return errors::Error("write: timed out");
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left) < 0 && errno != EINTR) return sysError("write", errno);
  }
  return std::nullopt;
}

void setConn(std::shared_ptr<Conn> c) {
  std::lock_guard<std::mutex> lk(connMu);
  curConn = std::move(c);
}

namespace {

// The writing side of one session: numbers requests and writes each whole under one lock.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Conn> c) : c_(std::move(c)) {}

  // Writes one request; the id is used up even when the write fails.
  errors::MaybeError send(std::string_view method, const std::vector<std::string>& params) {
    uint64_t n = id_.fetch_add(1) + 1;
    std::string line = records::writeRequest(n, method, params);
    line.push_back('\n');
    std::lock_guard<std::mutex> lk(wmu_);
    size_t written = 0;
    auto err = writeAll(c_->fd(), line, Clock::now() + writeTimeout, &written);
    // Part of a line on the wire would run into the next request: the stream is no longer
    // usable, even where the caller goes on after the error (a keep-alive).
    if (err && written > 0) c_->shutdownBoth();
    return err;
  }

 private:
  std::shared_ptr<Conn> c_;
  std::atomic<uint64_t> id_{0};
  std::mutex wmu_;
};

// A periodic timer on a descriptor, readable at each tick.
class Ticker {
 public:
  explicit Ticker(seconds period)
      : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    if (fd_ < 0) return;
    itimerspec t{};
    t.it_interval.tv_sec = period.count();
    t.it_value.tv_sec = period.count();
    ::timerfd_settime(fd_, 0, &t, nullptr);
  }
  ~Ticker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  // -1 when no timer could be made: the keep-alives are then never sent.
  int fd() const { return fd_; }
  void consume() {
    uint64_t n;
    while (::read(fd_, &n, sizeof n) < 0 && errno == EINTR) {
    }
  }

 private:
  int fd_;
};

// The session's second thread: writes the shares from submitCh and a keep-alive every minute
// until the session is done, the stop is requested, or a submission fails.
void submitLoop(const Event& done, const std::shared_ptr<Conn>& c, Sender& sender) {
  Ticker tick(keepaliveEvery);
  for (;;) {
    int which = waitFirst({done.fd(), stopCh.fd(), submitCh.fd(), tick.fd()}, -1);
    switch (which) {
      case 0:
        return;
      case 1:
        c->shutdownBoth();
        return;
      case 2: {
        auto share = submitCh.tryTake();
        if (!share) break;
        if (sender.send("submit", {share->jobID, share->nonce})) {
          c->shutdownBoth();
          return;
        }
        break;
      }
      case 3:
        tick.consume();
        (void)sender.send("keepalived", {});
        break;
      default:
        break;
    }
  }
}

[[noreturn]] void exitLoginRefused() {
  // Log lines are written with write(2), so nothing is left buffered; other threads are not
  // waited for, as on every way out of the process.
  std::_Exit(2);
}

}  // namespace

LineOutcome handleLine(std::string_view line, bool& loggedIn, const std::string& pool,
                       const std::string& user, const std::string& worker) {
  auto msg = records::readMessage(line);
  if (!msg.ok()) return LineOutcome::Continue;
  records::Message& m = msg.value();
  if (m.Method == "job") {
    if (m.params.ok()) setJob(std::move(m.params).value());
    return LineOutcome::Continue;
  }
  if (!loggedIn) {
    if (m.Error) {
      logf("login failed: %s", escapeControls(m.Error->Message).c_str());
      return LineOutcome::LoginRefused;
    }
    connected.store(1);
    logf("logged in to %s as %s.%s", escapeControls(pool).c_str(), escapeControls(user).c_str(),
         escapeControls(worker).c_str());
    emitStatus();
    loggedIn = true;
    if (m.login.ok() && m.login.value().job) setJob(std::move(*m.login.value().job));
    return LineOutcome::Continue;
  }
  if (m.Error) {
    rejected.fetch_add(1);
    logf("share rejected: %s", escapeControls(m.Error->Message).c_str());
    emitStatus();
    return LineOutcome::Continue;
  }
  const errors::Result<records::ShareResult>& res = m.share;
  if (!res.ok() || !res.value().Accepted) return LineOutcome::Continue;
  accepted.fetch_add(1);
  if (res.value().Block) {
    blocks.fetch_add(1);
    logf("BLOCK accepted by pool!");
  }
  emitStatus();
  return LineOutcome::Continue;
}

errors::Error stratumSession(const std::string& pool, const std::string& user,
                             const std::string& worker) {
  auto dialed = dialTCP(pool, connectTimeout);
  if (!dialed.ok()) return dialed.error();
  std::shared_ptr<Conn> c = std::move(dialed).value();
  setConn(c);

  Event done;
  std::thread submitter;
  // Every way out: end the submitter, shut the connection down, and clear curConn if it is
  // still ours. The descriptor itself is closed when the last reference goes.
  auto finish = [&](errors::Error err) {
    done.close();
    c->shutdownBoth();
    if (submitter.joinable()) submitter.join();
    {
      std::lock_guard<std::mutex> lk(connMu);
      if (curConn == c) curConn.reset();
    }
    return err;
  };

  Sender sender(c);
  if (auto err = sender.send("login", {user, worker, std::string("tarnwick/") + version}))
    return finish(*err);

  try {
    submitter = std::thread([&done, &c, &sender] { submitLoop(done, c, sender); });
  } catch (const std::system_error& e) {
    return finish(errors::Error(std::string("start submitter: ") + e.what()));
  }

  LineReader reader(c->fd(), readBufferSize, maxLineBytes);
  bool loggedIn = false;
  for (;;) {
    auto line = reader.readLine(Clock::now() + readTimeout);
    if (!line.ok()) return finish(line.error());
    if (handleLine(line.value(), loggedIn, pool, user, worker) == LineOutcome::LoginRefused)
      exitLoginRefused();
  }
}

void runStratum(std::string pool, std::string user, std::string worker) {
  auto backoff = seconds(1);
  while (stopping.load() != 1) {
    errors::Error err = stratumSession(pool, user, worker);
    if (stopping.load() == 1) return;
    connected.store(0);
    emitStatus();
    logf("pool connection lost: %s; reconnecting in %s", escapeControls(err.message()).c_str(),
         durationText(backoff.count()).c_str());
    cur.store(nullptr);
    if (stopCh.waitFor(static_cast<int>(milliseconds(backoff).count()))) return;
    if (backoff < seconds(30)) backoff *= 2;
  }
}

}  // namespace tarnwick
