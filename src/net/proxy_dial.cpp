// The dial through a proxy: the proxy's TCP connection, then the handshake machine of proxy.cpp
// driven on its socket under the dial's deadline and stop descriptor.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "net/proxy.h"

namespace tarnwick::net {

namespace {

errors::Error proxyError(const Proxy& proxy, const std::string& target, ProxyFailure kind,
                         std::string reason) {
  return errors::Error(ProxyErrorLine(proxy, target, ProxyError{kind, std::move(reason)}));
}

// DialTCP's error for the proxy's own address, said of the proxy: "connect 127.0.0.1:1080:
// Connection refused" becomes "connect: Connection refused".
std::string reasonOf(const errors::Error& dialed, const std::string& address) {
  const std::string& msg = dialed.message();
  for (const std::string what : {"connect", "lookup", "address"}) {
    const std::string head = what + " " + address + ": ";
    if (msg.starts_with(head)) return what + ": " + msg.substr(head.size());
  }
  return msg;
}

// What the handshake on one connection to the proxy came to.
struct Tunnel {
  std::unique_ptr<Conn> conn;  // the tunnel, when it stands
  errors::MaybeError error;    // else why not
  bool refusedTarget = false;  // the proxy refused the target (another address may do)
};

// Drives `h` on `conn` until it is done or failed, the deadline passes or the stop comes.
Tunnel handshake(std::unique_ptr<Conn> conn, ProxyHandshake& h, const Proxy& proxy,
                 const std::string& target, Clock::time_point deadline,
                 std::chrono::milliseconds timeout, int stopFd) {
  const int fd = conn->fd();
  auto waitFor = [&](short events) -> errors::MaybeError {
    switch (WaitSocket(fd, events, deadline, stopFd)) {
      case SocketWait::Ready: return std::nullopt;
      case SocketWait::Stopped:
        return proxyError(proxy, target, ProxyFailure::Unreachable, "stopped");
      case SocketWait::TimedOut:
        return proxyError(proxy, target, ProxyFailure::TimedOut,
                          "handshake timed out after " + TimeoutText(timeout));
      case SocketWait::Failed:
        return proxyError(proxy, target, ProxyFailure::Unreachable,
                          std::string("wait: ") + std::strerror(errno));
    }
    return std::nullopt;
  };
  char buf[512];
  for (;;) {
    switch (h.step()) {
      case ProxyHandshake::Step::Done: return {std::move(conn), std::nullopt, false};
      case ProxyHandshake::Step::Failed:
        return {nullptr, errors::Error(ProxyErrorLine(proxy, target, h.error())),
                h.error().kind == ProxyFailure::RefusedTarget};
      case ProxyHandshake::Step::Send: {
        const std::string_view out = h.output();
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n >= 0) {
          h.sent(static_cast<size_t>(n));
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
          return {nullptr,
                  proxyError(proxy, target, ProxyFailure::Unreachable,
                             std::string("write: ") + std::strerror(errno)),
                  false};
        if (auto err = waitFor(POLLOUT)) return {nullptr, std::move(err), false};
        continue;
      }
      case ProxyHandshake::Step::Receive: {
        // Never more than the reply's rest: the bytes after it are the pool's.
        const ssize_t n = ::recv(fd, buf, std::min(h.wanted(), sizeof buf), 0);
        if (n > 0) {
          h.received(std::string_view(buf, static_cast<size_t>(n)));
          continue;
        }
        if (n == 0) {
          h.closed();
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
          return {nullptr,
                  proxyError(proxy, target, ProxyFailure::Unreachable,
                             std::string("read: ") + std::strerror(errno)),
                  false};
        if (auto err = waitFor(POLLIN)) return {nullptr, std::move(err), false};
        continue;
      }
    }
  }
}

// The addresses of the pool's name as text, in the resolver's order; an address literal is
// its own.
errors::Result<std::vector<std::string>> resolve(const std::string& hostport,
                                                 const std::string& host, const std::string& port) {
  if (IsIPLiteral(host)) return std::vector<std::string>{host};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string msg = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return errors::Error("lookup " + hostport + ": " + msg);
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(res, ::freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* a =
        ai->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
        ::inet_ntop(ai->ai_family, a, text, sizeof text) == nullptr)
      continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  if (out.empty()) return errors::Error("lookup " + hostport + ": no address");
  return out;
}

}  // namespace

errors::Result<std::unique_ptr<Conn>> DialViaProxy(const Proxy& proxy, const std::string& hostport,
                                                   std::chrono::milliseconds timeout, int stopFd) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::optional<HostPort> hp = SplitHostPort(hostport);
  const std::optional<uint16_t> port = hp ? ParsePort(hp->port) : std::nullopt;
  if (!port) return errors::Error("address " + hostport + ": expected host:port");
  const std::string host(hp->host);
  std::vector<std::string> hosts{host};
  if (!proxy.resolvesNames()) {
    auto resolved = resolve(hostport, host, std::string(hp->port));
    if (!resolved.ok()) return resolved.error();
    hosts = std::move(resolved).value();
  }
  errors::Error last;
  for (const std::string& h : hosts) {
    auto machine = StartProxyHandshake(proxy, ProxyTarget{h, *port});
    if (!machine.ok())
      return proxyError(proxy, hostport, ProxyFailure::Protocol, machine.error().message());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(deadline - Clock::now(), Clock::duration::zero()));
    auto dialed = DialTCP(proxy.address(), left, stopFd);
    if (!dialed.ok()) {
      // The proxy's own time-out is the whole dial's.
      const std::string timedOut = "connect " + proxy.address() + ": timed out after ";
      if (dialed.error().message().starts_with(timedOut))
        return proxyError(proxy, hostport, ProxyFailure::TimedOut,
                          "connect: timed out after " + TimeoutText(timeout));
      if (dialed.error().message().ends_with(": stopped"))
        return proxyError(proxy, hostport, ProxyFailure::Unreachable, "stopped");
      return proxyError(proxy, hostport, ProxyFailure::Unreachable,
                        reasonOf(dialed.error(), proxy.address()));
    }
    Tunnel t = handshake(std::move(dialed).value(), *machine.value(), proxy, hostport, deadline,
                         timeout, stopFd);
    if (t.conn) return std::move(t.conn);
    last = std::move(*t.error);
    if (!t.refusedTarget || Clock::now() >= deadline || WaitFirst({stopFd}, 0) == 0) break;
  }
  return last;
}

}  // namespace tarnwick::net
