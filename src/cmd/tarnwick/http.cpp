#include "cmd/tarnwick/http.h"

#include <system_error>
#include <thread>
#include <utility>

#include "cmd/tarnwick/output.h"
#include "cmd/tarnwick/records.h"
#include "cmd/tarnwick/state.h"
#include "pow/job.h"

namespace tarnwick {

namespace {

constexpr int pollEveryMs = 2000;

// The submitting thread: posts every share from submitCh and counts the pool's verdict.
// The queue is never closed, so this ends only with the process.
void httpSubmitLoop(std::string user, std::string worker, std::string base) {
  HTTPClient client;
  const std::string url = base + "/submit";
  for (;;) {
    if (waitFirst({submitCh.fd()}, -1) != 0) continue;
    auto share = submitCh.tryTake();
    if (!share) continue;
    auto r = client.post(url, writeSubmitBody(share->jobID, user, share->nonce, worker),
                         "application/json");
    if (!r.ok()) {
      logf("submit: %s", escapeControls(r.error().message()).c_str());
      continue;
    }
    const auto& value = r.value().body;  // without a value: as a body that is not JSON
    SubmitReply rep = value.ok() ? readSubmitReplyLenient(value.value()) : SubmitReply{};
    if (rep.Accepted) {
      accepted.fetch_add(1);
      if (rep.Block) blocks.fetch_add(1);
    } else {
      rejected.fetch_add(1);
      logf("share rejected: %s", escapeControls(rep.Error).c_str());
    }
    emitStatus();
  }
}

}  // namespace

void runHTTP(std::string base, std::string user, std::string worker) {
  base = stripTrailingSlashes(std::move(base));
  try {
    std::thread(httpSubmitLoop, user, worker, base).detach();
  } catch (const std::system_error& e) {
    logf("submit: cannot start the submitting thread: %s", e.what());
  }
  HTTPClient client;
  // The user is percent-encoded so that a name with '&', '#' or spaces stays one query value.
  const std::string url = base + "/work?login=" + client.escape(user);
  while (stopping.load() != 1) {
    auto r = client.get(url);
    if (!r.ok()) {
      if (connected.exchange(0) == 1) emitStatus();
      logf("getwork: %s", escapeControls(r.error().message()).c_str());
    } else if (r.value().status == 200 && r.value().body.ok()) {
      auto job = readJobBody(r.value().body.value());
      if (job.ok()) {
        setJob(std::move(job).value());
        if (connected.exchange(1) == 0) emitStatus();
      }
    }
    if (stopCh.waitFor(pollEveryMs)) return;
  }
}

}  // namespace tarnwick
