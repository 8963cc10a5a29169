// The miner's share hand-over: a share and the bounded queue that carries shares from the
// workers to the pool session, on a descriptor so that waitFirst can watch it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/wait.h"

namespace tarnwick {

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

}  // namespace tarnwick
