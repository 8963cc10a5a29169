#include "cmd/tarnwick/sync.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "net/wait.h"

namespace tarnwick {

errors::Result<ShareQueue> ShareQueue::make(size_t capacity) {
  errors::Result<net::UniqueFd> fd = net::MakeEventFd(EFD_SEMAPHORE);
  if (!fd.ok()) return fd.error();
  return ShareQueue(capacity, std::move(fd).value());
}

ShareQueue::ShareQueue(ShareQueue&& other) noexcept : cap_(other.cap_) {
  std::lock_guard<std::mutex> lk(other.mu_);
  fd_ = std::move(other.fd_);
  q_ = std::move(other.q_);
}

bool ShareQueue::offer(Share s) {
  std::lock_guard<std::mutex> lk(mu_);
  if (q_.size() >= cap_) return false;
  q_.push_back(std::move(s));
  net::BumpEventFd(fd_.get());  // the semaphore's count follows the queue's length
  return true;
}

std::optional<Share> ShareQueue::tryTake() {
  std::lock_guard<std::mutex> lk(mu_);
  if (q_.empty()) return std::nullopt;
  uint64_t v;
  while (::read(fd_.get(), &v, sizeof v) < 0 && errno == EINTR) {}
  Share s = std::move(q_.front());
  q_.pop_front();
  return s;
}

size_t ShareQueue::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return q_.size();
}

}  // namespace tarnwick
