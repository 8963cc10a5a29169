// The one owner of a Linux file descriptor: whatever holds a socket, an eventfd, a timerfd or a
// signalfd holds it in a UniqueFd, which closes it when destroyed, so that no path of an error
// or of an exception leaves one open.
#pragma once

namespace tarnwick::net {

// A descriptor and the duty to close it; move-only. An empty one holds -1.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` over (a negative one: none).
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, still owned here; -1 when empty.
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives the descriptor up without closing it; empty from then on.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and takes `fd` over. errno is left as it was, so that an
  // error path may close before it reads errno.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace tarnwick::net
