// The test pool's line-protocol server: login, submit and keep-alive requests, and the jobs pushed to
// every logged-in connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "testpool/pool.h"

namespace testpool {

// Serves one line-protocol connection until it ends (or the drop time of setDropAfter comes),
// then closes it.
void serveLine(Pool& pool, int fd);

// Serves the line protocol on `fd` for the peer named `peer`, until it ends or `until`; `kind`
// names the port in the connect line ("line", "tls"). Closes fd.
void serveLineFrom(Pool& pool, int fd, const std::string& peer, const char* kind,
                   std::optional<std::chrono::steady_clock::time_point> until = {});

// Sends a new job to every logged-in line-protocol connection.
void broadcastJob(const PoolJob& job);

}  // namespace testpool
