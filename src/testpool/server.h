// Taking connections: each listening port's accept loop, and the one limit on connections that
// all ports share.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/errors/result.h"
#include "net/net.h"
#include "testpool/io.h"

namespace tarnwick::testpool {

// What serves one accepted connection on its own thread: the connection, its peer's name and
// the time it was accepted.
using Serve = std::function<void(std::unique_ptr<net::Conn>, const std::string& peer,
                                 Clock::time_point accepted)>;

// Accepts connections on listening ports, each port on a thread of its own, and serves every
// connection on a thread of its own, at most `maxClients` at a time over all ports: one more is
// closed at once. Its threads run for as long as the process does, so the acceptor, the
// listeners and what the Serve functions refer to must too.
class Acceptor {
 public:
  explicit Acceptor(int maxClients) : maxClients_(maxClients) {}
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Starts the accept loop of `listener`, which must be listening. An error when the thread
  // cannot be started.
  errors::MaybeError start(net::Listener& listener, Serve serve);

 private:
  void acceptLoop(net::Listener& listener, const Serve& serve);

  const int maxClients_;
  std::atomic<int> clients_{0};
};

}  // namespace tarnwick::testpool
