// The two pool clients; each is the body of the pool thread.
#pragma once

#include <string>
#include <vector>

#include "cmd/tarnwick/endpoint.h"
#include "net/tls.h"

namespace tarnwick {

class Miner;

// Mines for the line-protocol pool of `pools` (the first endpoint; plain TCP or TLS as it says)
// until a stop is requested, reconnecting with backoff; a refused login ends the process with
// status 2.
void runLineProtocol(Miner& m, std::vector<Endpoint> pools, TLSConfig tls, std::string user,
                     std::string worker);

// Mines for the HTTP pool of `bases` (the first base URL), polling for work and posting
// shares, until a stop is requested. https peers are checked by `tls`'s pins when it has any.
void runHTTP(Miner& m, std::vector<Endpoint> bases, TLSConfig tls, std::string user,
             std::string worker);

}  // namespace tarnwick
