#include "cmd/tarnwick/httpclient.h"

#include <curl/curl.h>

#include <mutex>
#include <utility>

namespace tarnwick {

namespace {

constexpr long exchangeTimeoutMs = 15000;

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

}  // namespace tarnwick
