#include "cmd/tarnwick/stratum.h"

namespace tarnwick {

void runStratum(std::string pool, std::string user, std::string worker) {
  (void)pool;
  (void)user;
  (void)worker;
}

}  // namespace tarnwick
