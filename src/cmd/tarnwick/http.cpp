#include "cmd/tarnwick/http.h"

namespace tarnwick {

void runHTTP(std::string base, std::string user, std::string worker) {
  (void)base;
  (void)user;
  (void)worker;
}

}  // namespace tarnwick
