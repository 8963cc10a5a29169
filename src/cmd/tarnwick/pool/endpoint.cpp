#include "cmd/tarnwick/pool/endpoint.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/printable.h"
#include "net/net.h"

namespace tarnwick {

namespace {

// The scheme of "scheme://rest" (letters, digits, "+", "-", "." after a first letter), or an
// empty view when the text does not begin with one.
std::string_view schemeOf(std::string_view s) {
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(s[0])))
    return {};
  for (char c : s.substr(0, sep))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  return s.substr(0, sep);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The entries of a comma-separated list; an empty value is one empty entry.
std::vector<std::string> splitList(const std::string& value) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t comma = value.find(',', from);
    out.push_back(
        value.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

errors::Result<Endpoint> poolEntry(const std::string& entry, bool inList) {
  auto bad = [&](std::string_view hint = {}) {
    std::string line = "invalid -pool value " + QuoteText(entry) + ": expected host:port";
    if (!hint.empty()) line += " (" + std::string(hint) + ")";
    return errors::Error(line);
  };
  if (entry.empty() && inList) return bad("an empty entry in the list");
  Endpoint ep;
  ep.text = entry;
  std::string_view v = entry;
  if (std::string_view scheme = schemeOf(v); !scheme.empty()) {
    std::string s = lower(scheme);
    if (s == "stratum+ssl" || s == "stratum+tls" || s == "stratum+tcps")
      ep.tls = true;
    else if (s == "http" || s == "https")
      return bad("the scheme " + QuoteText(scheme) +
                 " is not supported: use stratum+tcp:// or stratum+ssl://, or -http " +
                 EscapeText(entry) + " for an HTTP pool");
    else if (s != "stratum+tcp")
      return bad("the scheme " + QuoteText(scheme) +
                 " is not supported: use stratum+tcp:// or stratum+ssl://");
    v.remove_prefix(scheme.size() + 3);
    if (v.find("://") != std::string_view::npos) return bad();  // a second scheme
  }
  std::optional<net::HostPort> hp = net::SplitHostPort(v);
  if (!hp) {
    // Two colons or more without brackets: an IPv6 address written bare.
    const bool bareV6 = (v.empty() || v[0] != '[') && v.find(':') != v.rfind(':');
    return bareV6 ? bad("write an IPv6 address in brackets, as in [::1]:3341") : bad();
  }
  uint32_t n = 0;
  for (char c : hp->port) {
    if (c < '0' || c > '9') return bad();
    n = n > 65535 ? n : n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n < 1 || n > 65535) return bad("the port is a number from 1 to 65535");
  ep.address = std::string(v);
  ep.host = std::string(hp->host);
  ep.port = std::string(hp->port);
  return ep;
}

// Only http and https: the pool's work polling is an HTTP exchange, and libcurl's other
// protocols (ftp, file, ...) would fetch something else. https also needs a libcurl built
// with it, which its run-time protocol list tells.
errors::Result<Endpoint> httpEntry(const std::string& entry) {
  auto bad = [&](std::string_view hint = {}) {
    std::string line = "invalid -http value " + QuoteText(entry) +
                       ": expected http://host:port or https://host:port";
    if (!hint.empty()) line += " (" + std::string(hint) + ")";
    return errors::Error(line);
  };
  std::string scheme = lower(schemeOf(entry));
  // Without a scheme libcurl would guess one from the host name (ftp.example.org gets FTP).
  if (scheme.empty()) return bad();
  if (scheme != "http" && scheme != "https")
    return bad("the scheme " + QuoteText(scheme) + " is not supported");
  bool supported = false;
  for (const char* const* p = curl_version_info(CURLVERSION_NOW)->protocols; *p != nullptr; ++p)
    supported = supported || scheme == *p;
  if (!supported) return bad("this libcurl has no " + scheme + " support");
  Endpoint ep;
  ep.text = entry;
  ep.address = entry;
  ep.tls = scheme == "https";
  CURLU* url = curl_url();
  if (url == nullptr) return ep;  // out of memory: leave it to the fetches
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, entry.c_str(), 0);
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      ep.host = part;
      curl_free(part);
      // An IPv6 literal comes back in brackets.
      if (ep.host.size() >= 2 && ep.host.front() == '[')
        ep.host = ep.host.substr(1, ep.host.size() - 2);
    }
    if (curl_url_get(url, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      ep.port = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(url);
  if (rc != CURLUE_OK) return bad(std::string("libcurl: ") + curl_url_strerror(rc));
  return ep;
}

template <class F>
errors::Result<std::vector<Endpoint>> parseList(const std::string& value, F entry) {
  std::vector<std::string> entries = splitList(value);
  std::vector<Endpoint> out;
  for (const std::string& e : entries) {
    errors::Result<Endpoint> ep = entry(e, entries.size() > 1);
    if (!ep.ok()) return ep.error();
    out.push_back(std::move(ep).value());
  }
  return out;
}

}  // namespace

errors::Result<std::vector<Endpoint>> parsePoolList(const std::string& value) {
  return parseList(value, poolEntry);
}

errors::Result<std::vector<Endpoint>> parseHTTPList(const std::string& value) {
  return parseList(value, [](const std::string& e, bool) { return httpEntry(e); });
}

}  // namespace tarnwick
