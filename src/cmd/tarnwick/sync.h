// Small concurrency primitives built on Linux file descriptors, so that any thread can wait for
// the first of several events with one poll(2): a one-shot event and a bounded share queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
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

// A share: the id of the job it was found on, the nonce in decimal digits, and the position in
// the endpoint list of the pool whose job it was (its shares go to that pool only). The id is
// the work record's own, shared and never changed: a share costs the same whatever its length.
struct Share {
  std::shared_ptr<const std::string> jobID;
  std::string nonce;
  size_t pool = 0;
};

// A bounded first-in first-out queue of shares. Producers never wait: offer() drops the share
// when the queue is full. Its descriptor is readable while a share is waiting.
class ShareQueue {
 public:
  // Throws DescriptorError when the descriptor cannot be had.
  explicit ShareQueue(size_t capacity);
  ~ShareQueue();
  ShareQueue(const ShareQueue&) = delete;
  ShareQueue& operator=(const ShareQueue&) = delete;

  // Puts the share in unless the queue is full; tells whether it was taken.
  bool offer(Share s);
  // Takes the oldest share without waiting, or nothing when the queue is empty.
  std::optional<Share> tryTake();
  size_t size() const;
  size_t capacity() const { return cap_; }
  int fd() const { return fd_; }

 private:
  const size_t cap_;
  int fd_;
  mutable std::mutex mu_;
  std::deque<Share> q_;
};

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up so that a wait never ends early; 0 once past.
int msUntil(Clock::time_point deadline);

// Waits until one of the descriptors is readable or the time-out (milliseconds, -1 for none)
// passes. Gives the position in the list of a readable descriptor, or -1 on time-out.
int waitFirst(std::initializer_list<int> fds, int timeoutMs);

}  // namespace tarnwick
