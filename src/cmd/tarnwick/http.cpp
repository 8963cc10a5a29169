#include "cmd/tarnwick/http.h"

#include <curl/curl.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "cmd/tarnwick/output.h"
#include "cmd/tarnwick/state.h"
#include "records/records.h"

namespace tarnwick {

namespace {

constexpr long exchangeTimeoutMs = 15000;
constexpr int pollEveryMs = 2000;

struct Sink {
  std::string* body;
  bool cut = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->body->size() + len > HTTPClient::maxBody) {
    sink->cut = true;
    return 0;  // ends the transfer; what was read is kept
  }
  sink->body->append(data, len);
  return len;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's global set-up must run before any other thread exists; static initialisation
// happens before main starts the workers. initCurlOnce makes later calls harmless.
const bool curlReady = (initCurlOnce(), true);

}  // namespace

HTTPClient::HTTPClient() {
  initCurlOnce();
  h_ = curl_easy_init();
}

HTTPClient::~HTTPClient() {
  if (h_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(h_));
}

std::string HTTPClient::escape(std::string_view text) {
  if (h_ == nullptr) return std::string(text);
  char* e = curl_easy_escape(static_cast<CURL*>(h_), text.data(), static_cast<int>(text.size()));
  if (e == nullptr) return std::string(text);
  std::string out(e);
  curl_free(e);
  return out;
}

errors::Result<HTTPReply> HTTPClient::perform(const std::string& url) {
  CURL* h = static_cast<CURL*>(h_);
  HTTPReply reply;
  Sink sink{&reply.body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Signals are used by the program itself, and time-outs must not rely on them.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, exchangeTimeoutMs);
  // The whole configuration comes from the command line: no proxy from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
    std::string msg = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return errors::Error(std::move(msg));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

errors::Result<HTTPReply> HTTPClient::get(const std::string& url) {
  if (h_ == nullptr) return errors::Error("no HTTP client");
  curl_easy_setopt(static_cast<CURL*>(h_), CURLOPT_HTTPGET, 1L);
  return perform(url);
}

errors::Result<HTTPReply> HTTPClient::post(const std::string& url, std::string_view body,
                                           const std::string& contentType) {
  if (h_ == nullptr) return errors::Error("no HTTP client");
  CURL* h = static_cast<CURL*>(h_);
  curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  auto r = perform(url);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_slist_free_all(headers);
  return r;
}

std::string stripTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

namespace {

// The submitting thread: posts every share from submitCh and counts the pool's verdict.
// The queue is never closed, so this ends only with the process.
void httpSubmitLoop(std::string user, std::string worker, std::string base) {
  HTTPClient client;
  const std::string url = base + "/submit";
  for (;;) {
    if (waitFirst({submitCh.fd()}, -1) != 0) continue;
    auto share = submitCh.tryTake();
    if (!share) continue;
    auto r = client.post(url, records::writeSubmitBody(share->jobID, user, share->nonce, worker),
                         "application/json");
    if (!r.ok()) {
      logf("submit: %s", escapeControls(r.error().message()).c_str());
      continue;
    }
    records::SubmitReply rep = records::readSubmitReplyLenient(r.value().body);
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
  (void)curlReady;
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
    } else if (r.value().status == 200) {
      auto job = records::readJobBody(r.value().body);
      if (job.ok()) {
        setJob(std::move(job).value());
        if (connected.exchange(1) == 0) emitStatus();
      }
    }
    if (stopCh.waitFor(pollEveryMs)) return;
  }
}

}  // namespace tarnwick
