// The two pool clients; each is the body of the pool thread.
#pragma once

#include <string>

namespace tarnwick {

class Miner;

// Mines for a line-protocol pool at "host:port" until a stop is requested, reconnecting with
// backoff; a refused login ends the process with status 2.
void runLineProtocol(Miner& m, std::string pool, std::string user, std::string worker);

// Mines for an HTTP pool at base URL `base`, polling for work and posting shares, until a stop
// is requested.
void runHTTP(Miner& m, std::string base, std::string user, std::string worker);

}  // namespace tarnwick
