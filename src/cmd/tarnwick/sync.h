// The miner's share hand-over: a share and the bounded queue that carries shares from the
// workers to the pool session, on a descriptor so that net::WaitFirst can watch it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/errors/result.h"
#include "net/fd.h"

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
  // An empty queue, or the error ("eventfd: REASON") when its descriptor cannot be had.
  static errors::Result<ShareQueue> make(size_t capacity);
  // Only while no other thread uses `other`.
  ShareQueue(ShareQueue&& other) noexcept;
  ShareQueue& operator=(ShareQueue&&) = delete;
  ShareQueue(const ShareQueue&) = delete;
  ShareQueue& operator=(const ShareQueue&) = delete;

  // Puts the share in unless the queue is full; tells whether it was taken.
  bool offer(Share s);
  // Takes the oldest share without waiting, or nothing when the queue is empty.
  std::optional<Share> tryTake();
  size_t size() const;
  size_t capacity() const { return cap_; }
  int fd() const { return fd_.get(); }

 private:
  ShareQueue(size_t capacity, net::UniqueFd fd) : cap_(capacity), fd_(std::move(fd)) {}
  const size_t cap_;
  net::UniqueFd fd_;
  mutable std::mutex mu_;
  std::deque<Share> q_;
};

}  // namespace tarnwick
