#include "cmd/tarnwick/httpclient.h"

#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "cmd/tarnwick/miner.h"
#include "cmd/tarnwick/output.h"
#include "cmd/tarnwick/pool.h"
#include "common/printable.h"
#include "cmd/tarnwick/verdict.h"
#include "records/records.h"

namespace tarnwick {

namespace {

constexpr int pollEveryMs = 2000;

// The submitting thread: posts every share from submitCh and counts the pool's verdict.
// The queue is never closed, so this ends only with the process.
void httpSubmitLoop(Miner& m, std::string user, std::string worker, std::string base,
                    TLSConfig tls) {
  HTTPClient client;
  client.pin(tls.pins);
  const std::string url = base + "/submit";
  for (;;) {
    if (waitFirst({m.submitCh.fd()}, -1) != 0) continue;
    try {
      auto share = m.submitCh.tryTake();
      if (!share) continue;
      auto r = client.post(url, records::writeSubmitBody(*share->jobID, user, share->nonce, worker),
                           "application/json");
      if (!r.ok()) {  // the share is not sent again: the pool may have counted it
        m.logf("share lost: job %s nonce %s: %s", escapeText(*share->jobID).c_str(),
               share->nonce.c_str(), escapeText(r.error().message()).c_str());
        continue;
      }
      const auto& value = r.value().body;  // without a value: as a body that is not JSON
      records::SubmitReply rep =
          value.ok() ? records::readSubmitReplyLenient(value.value()) : records::SubmitReply{};
      countVerdict(m, Protocol::HTTP, Verdict{rep.Accepted, rep.Block, rep.Error});
    } catch (const std::bad_alloc&) {
      m.logf("submit: out of memory");
    }
  }
}

}  // namespace

void runHTTP(Miner& m, std::vector<Endpoint> bases, TLSConfig tls, std::string user,
             std::string worker) {
  std::string base = stripTrailingSlashes(bases.front().address);
  try {
    std::thread(httpSubmitLoop, std::ref(m), user, worker, base, tls).detach();
  } catch (const std::system_error& e) {
    m.logf("submit: cannot start the submitting thread: %s", e.what());
  }
  HTTPClient client;
  client.pin(tls.pins);
  // The user is percent-encoded so that a name with '&', '#' or spaces stays one query value.
  const std::string url = base + "/work?login=" + client.escape(user);
  // The address as the lines about it show it: the login is left out.
  const std::string shown = escapeText(base + "/work");
  // What went wrong at the last poll that got no job. A failed poll logs when the trouble
  // begins or changes (a poll without a reply logs every time), and the first poll that brings
  // a job after it says so; further polls with the same trouble stay silent.
  enum class Trouble { None, NoReply, NotHTTP, Status };
  Trouble trouble = Trouble::None;
  long troubleStatus = 0;
  while (m.stopping.load() != 1) {
    try {
      auto r = client.get(url);
      if (!r.ok()) {
        if (m.connected.exchange(0) == 1) m.emitStatus();
        if (!speaksNoHTTP(r.error())) {
          m.logf("getwork: %s", escapeText(r.error().message()).c_str());
          trouble = Trouble::NoReply;
        } else if (trouble != Trouble::NotHTTP) {
          m.logf("getwork: %s does not speak HTTP (a line-protocol port is given with -pool); "
                 "polling goes on", shown.c_str());
          trouble = Trouble::NotHTTP;
        }
      } else if (r.value().status != 200) {
        if (trouble != Trouble::Status || troubleStatus != r.value().status) {
          m.logf("getwork: HTTP %ld from %s; polling goes on", r.value().status, shown.c_str());
          trouble = Trouble::Status;
          troubleStatus = r.value().status;
        }
      } else if (r.value().body.ok()) {
        auto job = records::readJobBody(r.value().body.value());
        if (job.ok()) {
          if (trouble != Trouble::None) m.logf("getwork: polling works again");
          trouble = Trouble::None;
          m.setJob(std::move(job).value());
          if (m.connected.exchange(1) == 0) m.emitStatus();
        }
      }
    } catch (const std::bad_alloc&) {
      // A reply too large for the memory left counts as a poll without a reply.
      if (m.connected.exchange(0) == 1) m.emitStatus();
      m.logf("getwork: out of memory");
      trouble = Trouble::NoReply;
    }
    if (m.stopCh.waitFor(pollEveryMs)) return;
  }
}

}  // namespace tarnwick
