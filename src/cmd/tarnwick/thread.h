// The one way the program starts a thread.
#pragma once

#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/errors/result.h"

namespace tarnwick {

// Starts `body` on a thread of its own. Gives the thread, or the error "cannot start WHAT:
// REASON" when the system refuses one (no thread left, or no memory for it); what that costs
// is the caller's decision (at start-up: status 4). Detach or join the thread given.
template <class F>
errors::Result<std::thread> startThread(const std::string& what, F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return errors::Error("cannot start " + what + ": " + e.code().message());
  } catch (const std::bad_alloc&) {
    return errors::Error("cannot start " + what + ": out of memory");
  }
}

}  // namespace tarnwick
