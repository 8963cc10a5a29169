#include "cmd/tarnwick/pool/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

#include "json/scan.h"

namespace tarnwick {

namespace {

constexpr long exchangeTimeoutMs = 15000;

// The body as it arrives: scanned for the end of its first JSON value, whose bytes are kept.
struct Sink {
  CURL* h = nullptr;
  json::Scanner scan;
  std::string value;      // the value's bytes so far
  uint64_t received = 0;  // body bytes scanned
  bool ended = false;     // the transfer was ended here: the value, or the body, ended
  bool cut = false;       // the transfer was ended here: maxBody was reached first
};

// Whether the body, as its Content-Length declares it, ends after `received` bytes.
bool endsAt(CURL* h, uint64_t received) {
  curl_off_t length = -1;
  return curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
         length >= 0 && static_cast<uint64_t>(length) == received;
}

// A count other than `len` makes libcurl end the transfer with CURLE_WRITE_ERROR and close
// the connection, which may still hold the rest of the body. A transfer is let finish only
// when the body ends with its first value, so that its connection can serve again.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  using State = json::Scanner::State;
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  const uint64_t at = sink->received;
  std::string_view chunk(data, std::min<uint64_t>(len, HTTPClient::maxBody - at));
  const size_t used = sink->scan.feed(chunk);
  sink->received += chunk.size();
  State st = sink->scan.state();
  if (st == State::Open || st == State::Complete) {
    const size_t from = sink->scan.begin() > at ? static_cast<size_t>(sink->scan.begin() - at) : 0;
    if (from < used) sink->value.append(chunk.substr(from, used - from));
  }
  if (st == State::Blank || st == State::Open) {
    if (chunk.size() < len) {
      sink->cut = true;
      return 0;
    }
    if (!endsAt(sink->h, sink->received)) return len;
    // The declared body ends here. A bare number is then complete; without a complete value
    // the length may not be the server's real one, so the connection is not trusted again.
    if (sink->scan.finish() == State::Complete) return len;
    sink->ended = true;
    return 0;
  }
  if (st == State::Complete && used == len && endsAt(sink->h, sink->received)) return len;
  sink->ended = true;  // the value ended, or none can begin: nothing more is read
  return 0;
}

// The reply body as its first JSON value, or why it gave none.
errors::Result<std::string> bodyValue(Sink& sink, bool bodyEnded) {
  using State = json::Scanner::State;
  State st = bodyEnded ? sink.scan.finish() : sink.scan.state();
  if (st == State::Complete) return std::move(sink.value);
  if (sink.cut) return errors::Error("reply body reached 16 MiB before its first JSON value ended");
  switch (st) {
    case State::Blank: return errors::Error("reply body holds no JSON value");
    case State::Invalid: return errors::Error("reply body does not begin with a JSON value");
    default: return errors::Error("reply body ended inside its first JSON value");
  }
}

}  // namespace

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

void HTTPClient::pin(const std::vector<Fingerprint>& pins) {
  if (pins.empty() || h_ == nullptr) return;
  pin_ = std::make_unique<PinCheck>(pins);
  pinError_ = pin_->installOnCurl(h_);
}

errors::Result<HTTPReply> HTTPClient::perform(const std::string& url) {
  if (pinError_) return *pinError_;
  if (pin_) pin_->reset();
  CURL* h = static_cast<CURL*>(h_);
  HTTPReply reply;
  Sink sink;
  sink.h = h;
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
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (sink.ended || sink.cut))) {
    std::string msg = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    if (auto refused = pin_ ? pin_->mismatch() : std::nullopt) msg = *refused;
    return errors::Error(std::move(msg));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = bodyValue(sink, rc == CURLE_OK);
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
