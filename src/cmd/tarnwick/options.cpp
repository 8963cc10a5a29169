#include "cmd/tarnwick/options.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include "common/printable.h"

#ifndef TARNWICK_DEFAULT_POOL_HOST
#define TARNWICK_DEFAULT_POOL_HOST "localhost"
#endif

namespace tarnwick {

namespace {

constexpr const char* kPoolHost = TARNWICK_DEFAULT_POOL_HOST;

struct OptionDef {
  enum Type { Text, Int, Bool };
  const char* name;
  Type type;
  std::string help;
};

// The order of the listing: alphabetical, then the options that came later.
std::vector<OptionDef> optionDefs() {
  return {
      {"bench", OptionDef::Int, "run an offline benchmark for N seconds and exit"},
      {"http", OptionDef::Text,
       std::string("use HTTP getWork instead, e.g. http://") + kPoolHost + ":8341"},
      {"pool", OptionDef::Text, "pool stratum host:port"},
      {"threads", OptionDef::Int, "CPU threads"},
      {"user", OptionDef::Text,
       "your Heron address on the pool's shard (1S01... for shard 1); addr.worker also works"},
      {"worker", OptionDef::Text, "worker name"},
      {"tls-fingerprint", OptionDef::Text,
       "trust TLS pools by certificate SHA-256 fingerprint instead of CAs (comma-separated hex)"},
      {"version", OptionDef::Bool, "print the version and exit"},
      {"proxy", OptionDef::Text,
       "connect to every pool through this proxy: socks5://, socks5h:// or "
       "http://[USER:PASS@]HOST:PORT"},
  };
}

std::string* textField(Options& o, std::string_view name) {
  if (name == "pool") return &o.pool;
  if (name == "http") return &o.http;
  if (name == "user") return &o.user;
  if (name == "worker") return &o.worker;
  if (name == "proxy") return &o.proxy;
  if (name == "tls-fingerprint") {
    if (!o.tlsFingerprint) o.tlsFingerprint.emplace();  // given from here on
    return &*o.tlsFingerprint;
  }
  return nullptr;
}

int64_t* intField(Options& o, std::string_view name) {
  if (name == "threads") return &o.threads;
  if (name == "bench") return &o.bench;
  return nullptr;
}

bool* boolField(Options& o, std::string_view name) {
  if (name == "version") return &o.version;
  return nullptr;
}

// The yes-or-no values a boolean option takes after "=".
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == yes) return true;
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == no) return false;
  return std::nullopt;
}

}  // namespace

Options defaultOptions(int64_t processors) {
  Options o;
  o.pool = std::string(kPoolHost) + ":3341";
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
  // The arguments from `from` on are not read.
  auto stop = [&](size_t from, bool atDashes) {
    res.ignored.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
    res.endedAtDashes = atDashes;
    return res;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return stop(i, false);  // a non-option or a lone "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return stop(i + 1, true);  // "--" ends the options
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
    if (bool* yes = boolField(res.options, name)) {
      std::optional<bool> v = hasValue ? parseBool(value) : true;
      if (!v)
        return fail("invalid boolean value " + QuoteText(value) + " for -" + name +
                    ": parse error");
      *yes = *v;
      continue;
    }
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
        return fail("invalid value " + QuoteText(value) + " for flag -" + name + ": " + reason);
      *num = v;
    }
  }
  return res;
}

std::optional<std::string> ignoredText(const ParseOutcome& parsed) {
  if (parsed.ignored.empty()) return std::nullopt;
  std::string words;
  for (const std::string& w : parsed.ignored) {
    if (!words.empty()) words.push_back(' ');
    words += w;
  }
  return "ignoring " + QuoteText(words) + ": " +
         (parsed.endedAtDashes ? "options end at --" : "options come before any other word");
}

std::string versionLine() { return std::string("tarnwick ") + TARNWICK_VERSION + "\n"; }

std::string optionListing(std::string_view program, const Options& defaults) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  Options d = defaults;
  for (const OptionDef& def : optionDefs()) {
    out += "  -";
    out += def.name;
    if (def.type != OptionDef::Bool) out += def.type == OptionDef::Int ? " int" : " string";
    out += "\n    \t";
    out += def.help;
    if (def.type == OptionDef::Int) {
      int64_t v = *intField(d, def.name);
      if (v != 0) out += " (default " + std::to_string(v) + ")";
    } else if (def.type == OptionDef::Text) {
      const std::string& v = *textField(d, def.name);
      if (!v.empty()) out += " (default " + QuoteText(v) + ")";
    }
    out += '\n';
  }
  return out;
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
  return std::string("usage: tarnwick -pool ") + kPoolHost +
         ":3341 -user 1S01<your address> [-worker rig1] [-threads N]";
}

}  // namespace tarnwick
