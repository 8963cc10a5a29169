#include "cmd/tarnwick/line_session.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/tarnwick/miner.h"
#include "net/net.h"
#include "cmd/tarnwick/pool.h"
#include "common/printable.h"
#include "net/tls.h"
#include "cmd/tarnwick/verdict.h"
#include "records/records.h"

namespace tarnwick {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto connectTimeout = seconds(15);
// A TLS handshake gets as long as a connect, from the moment the connection stands.
constexpr auto handshakeTimeout = seconds(15);
constexpr auto readTimeout = seconds(300);
constexpr auto writeTimeout = seconds(15);
constexpr auto keepaliveEvery = seconds(60);
constexpr size_t readBufferSize = 65536;
// Lines may be far longer than the read buffer, but a pool that never ends its line must not
// be able to take all of the machine's memory.
constexpr size_t maxLineBytes = size_t{16} << 20;

// The writing side of one session: numbers requests and writes each whole under one lock.
class Sender {
 public:
  explicit Sender(Stream& c) : c_(c) {}

  // Writes one request; the id is used up even when the write fails. The params are copied
  // only into the line written.
  errors::MaybeError send(std::string_view method, const std::vector<std::string_view>& params) {
    uint64_t n = id_.fetch_add(1) + 1;
    std::string line = records::writeRequest(n, method, params);
    line.push_back('\n');
    std::lock_guard<std::mutex> lk(wmu_);
    size_t written = 0;
    auto err = c_.writeAll(line, Clock::now() + writeTimeout, &written);
    // Part of a line on the wire would run into the next request: the stream is no longer
    // usable, even where the caller goes on after the error (a keep-alive).
    if (err && written > 0) c_.shutdownBoth();
    return err;
  }

 private:
  Stream& c_;
  std::atomic<uint64_t> id_{0};
  std::mutex wmu_;
};

// The error with which the submitter ended a session, so that the session reports it rather
// than the closed connection it left behind.
class FirstError {
 public:
  void set(errors::Error e) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!err_) err_ = std::move(e);
  }
  errors::MaybeError get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  errors::MaybeError err_;
};

// The session's second thread: writes the shares from submitCh and a keep-alive at every tick
// until the session is done, the stop is requested, or a submission fails. A share whose
// write fails is lost, and said so.
void submitLoop(Miner& m, const Event& done, Ticker& tick, const Stream& c, Sender& sender,
                FirstError& failed) {
  try {
    for (;;) {
      int which = waitFirst({done.fd(), m.stopCh.fd(), m.submitCh.fd(), tick.fd()}, -1);
      switch (which) {
        case 0:
          return;
        case 1:
          c.shutdownBoth();
          return;
        case 2: {
          auto share = m.submitCh.tryTake();
          if (!share) break;
          if (auto err = sender.send("submit", {*share->jobID, share->nonce})) {
            m.logf("share lost: job %s nonce %s: %s", escapeText(*share->jobID).c_str(),
                   share->nonce.c_str(), escapeText(err->message()).c_str());
            failed.set(*err);
            c.shutdownBoth();
            return;
          }
          break;
        }
        case 3:
          tick.consume();
          (void)sender.send("keepalived", {});
          break;
        default:
          break;
      }
    }
  } catch (const std::bad_alloc&) {
    failed.set(errors::Error("submit: out of memory"));
    c.shutdownBoth();
  }
}

}  // namespace

LineOutcome handleLine(Miner& m, std::string_view line, bool& loggedIn, const std::string& pool,
                       const std::string& user, const std::string& worker,
                       std::string& refusal) {
  auto msg = records::readMessage(line);
  if (!msg.ok()) return LineOutcome::Continue;
  records::Message& pm = msg.value();
  if (pm.Method == "job") {
    if (pm.params.ok()) m.setJob(std::move(pm.params).value());
    return LineOutcome::Continue;
  }
  if (!loggedIn) {
    if (pm.Error) {
      refusal = std::move(pm.Error->Message);
      return LineOutcome::LoginRefused;
    }
    m.connected.store(1);
    m.logf("logged in to %s as %s.%s", escapeText(pool).c_str(),
           escapeText(user).c_str(), escapeText(worker).c_str());
    m.emitStatus();
    loggedIn = true;
    if (pm.login.ok() && pm.login.value().job) m.setJob(std::move(*pm.login.value().job));
    return LineOutcome::Continue;
  }
  Verdict v;
  if (pm.Error) {
    v.error = pm.Error->Message;
  } else {
    const errors::Result<records::ShareResult>& res = pm.share;
    if (!res.ok()) return LineOutcome::Continue;
    v.accepted = res.value().Accepted;
    v.block = res.value().Block;
  }
  countVerdict(m, Protocol::Line, v);
  return LineOutcome::Continue;
}

errors::Error lineSession(Miner& m, const Endpoint& pool, const TLSConfig& tls,
                          const std::string& user, const std::string& worker) {
  auto dialed = dialTCP(pool.address, connectTimeout, m.stopCh.fd());
  if (!dialed.ok()) return dialed.error();
  std::unique_ptr<Stream> c;
  if (pool.tls) {
    auto secured = startTLS(std::move(dialed).value(), pool.host, pool.address, tls,
                            handshakeTimeout, m.stopCh.fd());
    if (!secured.ok()) return secured.error();
    m.logf("%s", tlsLoginText(secured.value()->version(), secured.value()->leaf()).c_str());
    c = std::move(secured).value();
  } else {
    c = std::move(dialed).value();
  }

  // The session's own descriptors, taken before the pool hears from it: a session that cannot
  // have them ends with the reason and the next one tries again, as after a lost connection.
  std::optional<Event> done;
  std::optional<Ticker> tick;
  try {
    done.emplace();
    tick.emplace(keepaliveEvery);
  } catch (const DescriptorError& e) {
    return errors::Error(e.what());
  }
  FirstError failed;
  std::thread submitter;
  // Every way out: end the submitter and shut the connection down; the descriptor is closed
  // when c goes, after the submitter has ended. An error the submitter ended the session with
  // is the session's error.
  auto finish = [&](errors::Error err) {
    done->close();
    c->shutdownBoth();
    if (submitter.joinable()) submitter.join();
    if (auto first = failed.get()) return *first;
    return err;
  };

  // Outside the try block: the submitter uses it until finish() has joined it.
  Sender sender(*c);
  try {
    const std::string agent = std::string("tarnwick/") + version;
    if (auto err = sender.send("login", {user, worker, agent}))
      return finish(*err);

    try {
      submitter = std::thread([&m, &done, &tick, &c, &sender, &failed] {
        submitLoop(m, *done, *tick, *c, sender, failed);
      });
    } catch (const std::system_error& e) {
      return finish(errors::Error(std::string("start submitter: ") + e.what()));
    }

    LineReader reader(*c, readBufferSize, maxLineBytes, m.stopCh.fd());
    bool loggedIn = false;
    std::string refusal;
    for (;;) {
      auto line = reader.readLine(Clock::now() + readTimeout);
      if (!line.ok()) return finish(line.error());
      if (handleLine(m, line.value(), loggedIn, pool.text, user, worker, refusal) ==
          LineOutcome::LoginRefused) {
        // The refusal is the exit's first line: from it on, no other thread writes (a share
        // the submitter loses meanwhile goes unsaid).
        m.exitLogged(2, "login failed: %s", escapeText(refusal).c_str());
      }
    }
  } catch (const std::bad_alloc&) {
    // A line or job too large for the memory left: this session ends, the next one starts
    // afresh.
    return finish(errors::Error("out of memory"));
  }
}

void runLineProtocol(Miner& m, std::vector<Endpoint> pools, TLSConfig tls, std::string user,
                     std::string worker) {
  const Endpoint& pool = pools.front();
  auto backoff = seconds(1);
  while (m.stopping.load() != 1) {
    errors::Error err;
    try {
      err = lineSession(m, pool, tls, user, worker);
    } catch (const std::bad_alloc&) {
      err = errors::Error("out of memory");
    }
    if (m.stopping.load() == 1) return;
    m.connected.store(0);
    m.emitStatus();
    m.logf("pool connection lost: %s; reconnecting in %s", escapeText(err.message()).c_str(),
           durationText(static_cast<uint64_t>(backoff.count())).c_str());
    m.cur.store(nullptr);
    if (m.stopCh.waitFor(static_cast<int>(milliseconds(backoff).count()))) return;
    if (backoff < seconds(30)) backoff *= 2;
  }
}

}  // namespace tarnwick
