// The test pool's HTTP server: work polls (GET /work) and share submissions (POST /submit).
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "net/net.h"
#include "testpool/pool.h"

namespace tarnwick::testpool {

class HTTPServer {
 public:
  explicit HTTPServer(Pool& pool) : pool_(pool) {}
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Serves one HTTP connection (keep-alive included) of the peer named `peer` until it ends.
  void serve(std::unique_ptr<net::Conn> conn, const std::string& peer);

 private:
  // True the first time a login polls for work, so that each HTTP miner is shown once.
  bool firstPoll(const std::string& login);

  Pool& pool_;
  std::mutex mu_;
  std::set<std::string> polled_;  // logins seen polling, at most 1000
};

}  // namespace tarnwick::testpool
