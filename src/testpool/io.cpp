#include "testpool/io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace testpool {

namespace {

constexpr int maxClients = 64;

std::atomic<int> clients{0};
std::atomic<int> dropAfter{0};

std::string shortDet(double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", d);
  return buf;
}

}  // namespace

void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* text = nullptr;
  int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::string line(text, static_cast<size_t>(n));
  std::free(text);
  line.push_back('\n');
  size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(1, line.data() + off, line.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

bool sendAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::optional<int> parseInt(const std::string& s, int lo, int hi) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<std::pair<int, int>> listenOn(const std::string& host, int port, bool listenNow) {
  sockaddr_storage ss{};
  socklen_t len;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    std::fprintf(stderr, "--host takes an IP address, not %s\n", host.c_str());
    return std::nullopt;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 || (listenNow && ::listen(fd, 64) < 0)) {
    std::fprintf(stderr, "cannot listen on %s port %d: %s\n", host.c_str(), port,
                 std::strerror(errno));
    ::close(fd);
    return std::nullopt;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = ss.ss_family == AF_INET ? ntohs(v4->sin_port) : ntohs(v6->sin6_port);
  return std::make_pair(fd, bound);
}

std::string peerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return "?";
  char buf[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
    return std::string(buf) + ":" + std::to_string(port);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  port = ntohs(a->sin6_port);
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "[" + a temporary here.
  std::string out = "[";
  out += buf;
  out += "]:" + std::to_string(port);
  return out;
}

void logVerdict(const Verdict& v, std::string_view jobID, std::string_view nonce,
                const std::string& who) {
  if (v.accepted)
    say("share accepted%s job=%s nonce=%s det=%s from %s", v.block ? " BLOCK" : "",
        printable(jobID).c_str(), printable(nonce).c_str(), shortDet(v.det).c_str(),
        who.c_str());
  else
    say("share rejected job=%s nonce=%s (%s) from %s", printable(jobID).c_str(),
        printable(nonce).c_str(), v.reason.c_str(), who.c_str());
}

void setDropAfter(int seconds) { dropAfter.store(seconds); }

int dropAfterSeconds() { return dropAfter.load(); }

void acceptLoop(Pool& pool, int listener, void (*serve)(Pool&, int)) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or similar: wait a little rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (clients.fetch_add(1) >= maxClients) {
      clients.fetch_sub(1);
      ::close(fd);
      continue;
    }
    try {
      std::thread([&pool, fd, serve] {
        serve(pool, fd);
        clients.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      clients.fetch_sub(1);
      ::close(fd);
    }
  }
}

}  // namespace testpool
