// Waiting on Linux file descriptors, so that any thread can wait for the first of several
// events with one poll(2): the error for a descriptor the system refuses, a one-shot event, the
// stop signals as a descriptor, the clock that deadlines are measured on, and the wait itself.
#pragma once

#include <poll.h>

#include <chrono>
#include <initializer_list>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>

namespace tarnwick {

// Thrown when the system will not give a descriptor that an object needs (an eventfd, a
// timerfd, a signalfd): what() names the call and the system's reason, as in
// "eventfd: Too many open files". The owner decides what that costs: a session ends, start-up
// refuses to run.
class DescriptorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws a DescriptorError for `call` with the reason errno gives.
[[noreturn]] void throwDescriptorError(const char* call);

// A new non-blocking, close-on-exec eventfd with these extra flags (EFD_SEMAPHORE, ...); throws
// DescriptorError ("eventfd: ...") when the system refuses one.
int makeEventFd(int flags);
// Adds one to an eventfd's counter, so that it is readable.
void bumpEventFd(int fd);

// A one-shot event: closed once, and from then on every wait on it ends at once.
// Its descriptor becomes readable when it is closed and stays readable.
class Event {
 public:
  // Throws DescriptorError when the descriptor cannot be had.
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Closes the event; later calls do nothing.
  void close();
  bool isClosed() const;
  // Waits until the event is closed or the time-out (milliseconds, -1 for none) has passed;
  // tells whether it is closed.
  bool waitFor(int timeoutMs) const;
  int fd() const { return fd_; }

 private:
  int fd_;
  mutable std::mutex mu_;
  bool closed_ = false;
};

// SIGINT and SIGTERM, blocked and queued on a signalfd, so that a stop signal is read where it
// is waited for instead of ending the process. Made by the main thread before any other thread
// starts, so that every thread inherits the mask and none takes the signals, even early ones.
class StopSignals {
 public:
  // Throws DescriptorError ("signalfd: ...") when the descriptor cannot be had; the signals
  // then stay blocked.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Readable while a stop signal is queued.
  int fd() const { return fd_; }
  // Takes every queued stop signal and gives the first one's number, or 0 when none was queued.
  int take();

 private:
  int fd_;
};

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up so that a wait never ends early; 0 once past.
int msUntil(Clock::time_point deadline);

// One descriptor of a wait: the events waited for (POLLIN, POLLOUT, ...) and, after the wait,
// those that came (with POLLERR, POLLHUP or POLLNVAL when the descriptor is in error). A
// negative descriptor takes no part.
struct Waited {
  int fd;
  short events;
  short revents = 0;
  bool ready() const { return revents != 0; }
};

// The one wait on descriptors that everything else is built on: waits until at least one of
// `w` is ready or the time-out (milliseconds, -1 for none) has passed, and marks those that
// are. Gives their number (at least 1), 0 at the time-out, or -1 when poll(2) failed (errno
// says why). A signal that interrupts the wait does not end it early or make it longer.
int waitReady(std::span<Waited> w, int timeoutMs);

// Waits until one of the descriptors is readable or the time-out (milliseconds, -1 for none)
// passes. Gives the position in the list of a readable descriptor, or -1 on time-out.
int waitFirst(std::initializer_list<int> fds, int timeoutMs);

}  // namespace tarnwick
