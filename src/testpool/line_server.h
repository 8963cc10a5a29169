// The test pool's line-protocol server: login, submit and keep-alive requests, and the jobs
// pushed to every logged-in connection, over plain TCP or TLS.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "net/net.h"
#include "testpool/io.h"
#include "testpool/pool.h"

namespace tarnwick::testpool {

class LineServer {
 public:
  // Connections are closed `dropAfter` seconds after they were accepted; 0 keeps them.
  LineServer(Pool& pool, int dropAfter) : pool_(pool), dropAfter_(dropAfter) {}
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // When a connection accepted at `accepted` is closed: its drop time, or never.
  Clock::time_point closeAt(Clock::time_point accepted) const;

  // Serves the line protocol on `stream` for the peer named `peer` until it ends or `until`;
  // `kind` names the port in the connect line ("line", "tls").
  void serve(std::unique_ptr<net::Stream> stream, const std::string& peer, const char* kind,
             Clock::time_point until);

  // Sends a new job to every logged-in connection.
  void broadcast(const PoolJob& job);

 private:
  class Client;

  Pool& pool_;
  const int dropAfter_;
  std::mutex mu_;
  std::list<std::weak_ptr<Client>> clients_;  // every connection being served
};

}  // namespace tarnwick::testpool
