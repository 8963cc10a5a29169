#include "net/wait.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tarnwick::net {

namespace {

// The error of a descriptor that the system refused to `call`, with the reason errno gives.
errors::Error refused(const char* call) {
  return errors::Error(std::string(call) + ": " + std::strerror(errno));
}

}  // namespace

errors::Result<UniqueFd> MakeEventFd(int flags) {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | flags));
  if (!fd) return refused("eventfd");
  return fd;
}

void BumpEventFd(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {}
}

errors::Result<Event> Event::make() {
  errors::Result<UniqueFd> fd = MakeEventFd(0);
  if (!fd.ok()) return fd.error();
  return Event(std::move(fd).value());
}

Event::Event(Event&& other) noexcept {
  std::lock_guard<std::mutex> lk(other.mu_);
  fd_ = std::move(other.fd_);
  closed_ = other.closed_;
}

void Event::close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  closed_ = true;
  BumpEventFd(fd_.get());  // never read back, so the descriptor stays readable
}

bool Event::isClosed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

bool Event::waitFor(int timeoutMs) const { return WaitFirst({fd_.get()}, timeoutMs) == 0; }

errors::Result<StopSignals> StopSignals::make() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  UniqueFd fd(::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd) return refused("signalfd");
  return StopSignals(std::move(fd));
}

int StopSignals::take() {
  int first = 0;
  signalfd_siginfo info{};
  while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    if (first == 0) first = static_cast<int>(info.ssi_signo);
  return first;
}

int MsUntil(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

int WaitReady(std::span<Waited> w, int timeoutMs) {
  std::vector<pollfd> p;
  p.reserve(w.size());
  for (const Waited& x : w) p.push_back(pollfd{x.fd, x.events, 0});
  const Clock::time_point deadline = timeoutMs < 0
                                         ? Clock::time_point::max()
                                         : Clock::now() + std::chrono::milliseconds(timeoutMs);
  int left = timeoutMs;
  for (;;) {
    int n = ::poll(p.data(), p.size(), left);
    if (n < 0 && errno == EINTR) {
      if (timeoutMs >= 0) left = MsUntil(deadline);  // the rest of the wait, not all of it again
      continue;
    }
    for (size_t i = 0; i < p.size(); ++i) w[i].revents = n > 0 ? p[i].revents : 0;
    return n < 0 ? -1 : n;
  }
}

int WaitFirst(std::initializer_list<int> fds, int timeoutMs) {
  std::vector<Waited> w;
  w.reserve(fds.size());
  for (int fd : fds) w.push_back(Waited{fd, POLLIN});
  if (WaitReady(w, timeoutMs) <= 0) return -1;
  for (size_t i = 0; i < w.size(); ++i)
    if (w[i].ready()) return static_cast<int>(i);
  return -1;
}

SocketWait WaitSocket(int fd, short events, Clock::time_point deadline, int stopFd) {
  for (;;) {
    // MsUntil caps a wait at about 16 minutes; without a deadline the wait is whole.
    const bool bounded = deadline != Clock::time_point::max();
    const int left = bounded ? MsUntil(deadline) : -1;
    if (left == 0) return SocketWait::TimedOut;
    Waited p[2] = {{fd, events}, {stopFd, POLLIN}};
    const int n = WaitReady(p, left);
    if (n < 0) return SocketWait::Failed;
    if (p[1].ready()) return SocketWait::Stopped;
    if (p[0].ready()) return SocketWait::Ready;
    // Nothing came: the time-out, unless MsUntil's cap ended the wait before the deadline.
  }
}

}  // namespace tarnwick::net
