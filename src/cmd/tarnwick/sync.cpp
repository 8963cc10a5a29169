#include "cmd/tarnwick/sync.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tarnwick {

ShareQueue::ShareQueue(size_t capacity) : cap_(capacity), fd_(makeEventFd(EFD_SEMAPHORE)) {}
ShareQueue::~ShareQueue() { ::close(fd_); }

bool ShareQueue::offer(Share s) {
  std::lock_guard<std::mutex> lk(mu_);
  if (q_.size() >= cap_) return false;
  q_.push_back(std::move(s));
  bumpEventFd(fd_);  // the semaphore's count follows the queue's length
  return true;
}

std::optional<Share> ShareQueue::tryTake() {
  std::lock_guard<std::mutex> lk(mu_);
  if (q_.empty()) return std::nullopt;
  uint64_t v;
  while (::read(fd_, &v, sizeof v) < 0 && errno == EINTR) {}
  Share s = std::move(q_.front());
  q_.pop_front();
  return s;
}

size_t ShareQueue::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return q_.size();
}

}  // namespace tarnwick
