// Waiting on Linux file descriptors, so that any thread can wait for the first of several
// events with one poll(2): a one-shot event, the stop signals as a descriptor, the clock that
// deadlines are measured on, the wait itself, and the wait of one socket that a stop may end.
// The objects that own a descriptor are made by a make() that gives the system's refusal as
// an error value ("eventfd: Too many open files"); the owner decides what that costs: a
// session ends, start-up refuses to run.
#pragma once

#include <poll.h>

#include <chrono>
#include <initializer_list>
#include <mutex>
#include <span>
#include <utility>

#include "common/errors/result.h"
#include "net/fd.h"

namespace tarnwick::net {

// A new non-blocking, close-on-exec eventfd with these extra flags (EFD_SEMAPHORE, ...), or the
// error "eventfd: REASON" when the system refuses one.
errors::Result<UniqueFd> MakeEventFd(int flags);
// Adds one to an eventfd's counter, so that it is readable.
void BumpEventFd(int fd);

// A one-shot event: closed once, and from then on every wait on it ends at once.
// Its descriptor becomes readable when it is closed and stays readable.
class Event {
 public:
  // A new event, not closed; the error says why the system refused its descriptor.
  static errors::Result<Event> make();
  // Only while no other thread uses `other`.
  Event(Event&& other) noexcept;
  Event& operator=(Event&&) = delete;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Closes the event; later calls do nothing.
  void close();
  bool isClosed() const;
  // Waits until the event is closed or the time-out (milliseconds, -1 for none) has passed;
  // tells whether it is closed.
  bool waitFor(int timeoutMs) const;
  int fd() const { return fd_.get(); }

 private:
  explicit Event(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  mutable std::mutex mu_;
  bool closed_ = false;
};

// SIGINT and SIGTERM, blocked and queued on a signalfd, so that a stop signal is read where it
// is waited for instead of ending the process. Made by the main thread before any other thread
// starts, so that every thread inherits the mask and none takes the signals, even early ones.
class StopSignals {
 public:
  // Blocks the signals and gives their descriptor, or the error ("signalfd: REASON") when the
  // system refuses it; the signals then stay blocked.
  static errors::Result<StopSignals> make();
  StopSignals(StopSignals&&) noexcept = default;
  StopSignals& operator=(StopSignals&&) noexcept = default;
  // Readable while a stop signal is queued.
  int fd() const { return fd_.get(); }
  // Takes every queued stop signal and gives the first one's number, or 0 when none was queued.
  int take();

 private:
  explicit StopSignals(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up so that a wait never ends early; 0 once past.
int MsUntil(Clock::time_point deadline);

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
int WaitReady(std::span<Waited> w, int timeoutMs);

// Waits until one of the descriptors is readable or the time-out (milliseconds, -1 for none)
// passes. Gives the position in the list of a readable descriptor, or -1 on time-out.
int WaitFirst(std::initializer_list<int> fds, int timeoutMs);

// How a wait of one socket that a stop may end came out.
enum class SocketWait {
  Ready,     // the socket has one of the events waited for, or is in error (the next call on
             // it meets the error)
  Stopped,   // the stop descriptor is readable; this wins when both are
  TimedOut,  // the deadline came first, or had passed already
  Failed,    // poll(2) failed: errno says why
};

// Waits until `fd` has one of `events` (POLLIN, POLLOUT) or `stopFd` is readable, until
// `deadline` (Clock::time_point::max() for no deadline). A negative `stopFd` takes no part. A
// deadline that has passed gives TimedOut at once, so that a peer that trickles bytes cannot
// keep a reader past it.
SocketWait WaitSocket(int fd, short events, Clock::time_point deadline, int stopFd);

}  // namespace tarnwick::net
