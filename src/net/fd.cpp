#include "net/fd.h"

#include <unistd.h>

#include <cerrno>

namespace tarnwick::net {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    const int saved = errno;
    // Linux frees the descriptor even when close(2) is interrupted: never closed twice.
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd < 0 ? -1 : fd;
}

}  // namespace tarnwick::net
