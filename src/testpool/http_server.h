// The test pool's HTTP server: work polls (GET /work) and share submissions (POST /submit).
#pragma once

#include "testpool/pool.h"

namespace testpool {

// Serves one HTTP connection (keep-alive included) until it ends, then closes it.
void serveHTTP(Pool& pool, int fd);

}  // namespace testpool
