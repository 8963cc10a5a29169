#include "testpool/server.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

namespace tarnwick::testpool {

errors::MaybeError Acceptor::start(net::Listener& listener, Serve serve) {
  try {
    std::thread([this, &listener, serve = std::move(serve)] {
      acceptLoop(listener, serve);
    }).detach();
  } catch (const std::system_error& e) {
    return errors::Error(std::string("cannot start an accept thread: ") + e.what());
  }
  return std::nullopt;
}

void Acceptor::acceptLoop(net::Listener& listener, const Serve& serve) {
  for (;;) {
    auto conn = listener.accept(-1);
    if (!conn.ok()) {
      // Out of descriptors or similar: wait a little rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const auto accepted = Clock::now();
    if (clients_.fetch_add(1) >= maxClients_) {
      clients_.fetch_sub(1);
      continue;  // the connection closes as it goes out of scope
    }
    std::string peer = net::PeerName(conn.value()->fd());
    try {
      std::thread([this, &serve, c = std::move(conn).value(), peer, accepted]() mutable {
        serve(std::move(c), peer, accepted);
        clients_.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      clients_.fetch_sub(1);  // the lambda and the connection in it are gone already
    }
  }
}

}  // namespace tarnwick::testpool
