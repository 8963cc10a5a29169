// The test pool's line-protocol server: login, submit and keep-alive requests, and the jobs pushed to
// every logged-in connection.
#pragma once

#include "testpool/pool.h"

namespace testpool {

// Serves one line-protocol connection until it ends, then closes it.
void serveLine(Pool& pool, int fd);

// Sends a new job to every logged-in line-protocol connection.
void broadcastJob(const PoolJob& job);

}  // namespace testpool
