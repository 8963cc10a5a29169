#include "cmd/tarnwick/options.h"

#include <curl/curl.h>
#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "cmd/tarnwick/net.h"
#include "cmd/tarnwick/printable.h"

#ifndef TARNWICK_DEFAULT_POOL_HOST
#define TARNWICK_DEFAULT_POOL_HOST "localhost"
#endif

namespace tarnwick {

namespace {

constexpr const char* poolHost = TARNWICK_DEFAULT_POOL_HOST;

struct OptionDef {
  const char* name;
  bool isInt;
  std::string help;
};

// In alphabetical order, the order of the listing.
std::vector<OptionDef> optionDefs() {
  return {
      {"bench", true, "run an offline benchmark for N seconds and exit"},
      {"http", false, std::string("use HTTP getWork instead, e.g. http://") + poolHost + ":8341"},
      {"pool", false, "pool stratum host:port"},
      {"threads", true, "CPU threads"},
      {"user", false,
       "your Heron address on the pool's shard (1S01... for shard 1); addr.worker also works"},
      {"worker", false, "worker name"},
  };
}

std::string* textField(Options& o, std::string_view name) {
  if (name == "pool") return &o.pool;
  if (name == "http") return &o.http;
  if (name == "user") return &o.user;
  if (name == "worker") return &o.worker;
  return nullptr;
}

int64_t* intField(Options& o, std::string_view name) {
  if (name == "threads") return &o.threads;
  if (name == "bench") return &o.bench;
  return nullptr;
}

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

std::optional<std::string> poolError(const std::string& value) {
  auto bad = [&](std::string_view hint = {}) {
    std::string line = "invalid -pool value " + quoteText(value) + ": expected host:port";
    if (!hint.empty()) line += " (" + std::string(hint) + ")";
    return line;
  };
  std::string_view v = value;
  if (std::string_view scheme = schemeOf(v); !scheme.empty())
    return bad("drop the " + quoteText(v.substr(0, scheme.size() + 3)));
  std::optional<HostPort> hp = splitHostPort(v);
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
  return std::nullopt;
}

// Only http and https: the pool's work polling is an HTTP exchange, and libcurl's other
// protocols (ftp, file, ...) would fetch something else. https also needs a libcurl built
// with it, which its run-time protocol list tells.
std::optional<std::string> httpError(const std::string& value) {
  auto bad = [&](std::string_view hint = {}) {
    std::string line = "invalid -http value " + quoteText(value) +
                       ": expected http://host:port or https://host:port";
    if (!hint.empty()) line += " (" + std::string(hint) + ")";
    return line;
  };
  std::string scheme(schemeOf(value));
  // Without a scheme libcurl would guess one from the host name (ftp.example.org gets FTP).
  if (scheme.empty()) return bad();
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return bad("the scheme " + quoteText(scheme) + " is not supported");
  bool supported = false;
  for (const char* const* p = curl_version_info(CURLVERSION_NOW)->protocols; *p != nullptr; ++p)
    supported = supported || scheme == *p;
  if (!supported) return bad("this libcurl has no " + scheme + " support");
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;  // out of memory: leave it to the fetches
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, value.c_str(), 0);
  curl_url_cleanup(url);
  if (rc != CURLUE_OK) return bad(std::string("libcurl: ") + curl_url_strerror(rc));
  return std::nullopt;
}

}  // namespace

Options defaultOptions(int64_t processors) {
  Options o;
  o.pool = std::string(poolHost) + ":3341";
  o.threads = processors;
  return o;
}

std::pair<int64_t, std::string> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return {0, "parse error"};
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (char ch : s) {
    unsigned d;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<unsigned>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      d = static_cast<unsigned>(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
      d = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return {0, "parse error"};
    }
    if (d >= base) return {0, "parse error"};
    if (n > (limit - d) / base) return {0, "value out of range"};
    n = n * base + d;
  }
  // Two's complement: the magnitude 2^63 of the smallest value negates to itself.
  int64_t v = negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return {v, ""};
}

ParseOutcome parseOptions(const std::vector<std::string>& args, const Options& defaults) {
  ParseOutcome res;
  res.options = defaults;
  auto fail = [&](std::string msg) {
    res.kind = ParseOutcome::Error;
    res.message = std::move(msg);
    return res;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option or a lone "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    std::string* text = textField(res.options, name);
    int64_t* num = intField(res.options, name);
    if (text == nullptr && num == nullptr) {
      if (name == "h" || name == "help") {
        res.kind = ParseOutcome::Help;
        return res;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];  // taken as the value even when it begins with a dash
    }
    if (text != nullptr) {
      *text = value;
    } else {
      auto [v, reason] = parseInt64(value);
      if (!reason.empty())
        return fail("invalid value " + quoteText(value) + " for flag -" + name + ": " + reason);
      *num = v;
    }
  }
  return res;
}

std::string optionListing(std::string_view program, const Options& defaults) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  Options d = defaults;
  for (const OptionDef& def : optionDefs()) {
    out += "  -";
    out += def.name;
    out += def.isInt ? " int" : " string";
    out += "\n    \t";
    out += def.help;
    if (def.isInt) {
      int64_t v = *intField(d, def.name);
      if (v != 0) out += " (default " + std::to_string(v) + ")";
    } else {
      const std::string& v = *textField(d, def.name);
      if (!v.empty()) out += " (default " + quoteText(v) + ")";
    }
    out += '\n';
  }
  return out;
}

std::optional<std::string> endpointError(const Options& o) {
  return o.http.empty() ? poolError(o.pool) : httpError(o.http);
}

int64_t availableProcessors() {
  // The mask may be larger than the default cpu_set_t on very large machines: grow it.
  for (int n = 1024; n <= (1 << 22); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? count : 1;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

std::pair<std::string, std::string> splitUser(const std::string& user, const std::string& worker) {
  size_t i = user.find_first_of(".+");
  if (i == std::string::npos || i == 0) return {user, worker};
  return {user.substr(0, i), worker.empty() ? user.substr(i + 1) : worker};
}

std::string hostNameOrDefault() {
  char buf[256 + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "default";
  return buf;
}

std::string usageLine() {
  return std::string("usage: tarnwick -pool ") + poolHost +
         ":3341 -user 1S01<your address> [-worker rig1] [-threads N]";
}

}  // namespace tarnwick
