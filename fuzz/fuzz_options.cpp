// The option parser on argument vectors built from the input (split at NUL bytes): no crash;
// integer values agree with the C library's reading of the same forms; options that parse,
// written back in either form, parse to the same values; error lines have their fixed forms;
// quoted texts read back exactly; -user splitting follows its rule.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cmd/tarnwick/options.h"
#include "common/printable.h"

namespace {

// The integer forms: optional sign, then decimal, 0x/0X hexadecimal or 0-led octal digits,
// within the signed 64-bit range. strtoll reads exactly these once white space in front and
// text behind are ruled out.
std::optional<int64_t> oracleInt(const std::string& s, bool& outOfRange) {
  outOfRange = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (end != s.c_str() + s.size()) return std::nullopt;
  if (errno == ERANGE) {
    outOfRange = true;
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads back a text written by QuoteText: \" \\ \n \r \t, \xNN, \uNNNN and \UNNNNNNNN, where a
// \u or \U form stands for a code point that does not print as itself and \xNN below 0x80 for
// a byte that does not either.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  auto hex = [](std::string_view h, uint32_t& v) {
    v = 0;
    for (char c : h) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    return true;
  };
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return std::nullopt;  // an unescaped quote inside
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    uint32_t v;
    size_t n = q[i] == 'x' ? 2 : q[i] == 'u' ? 4 : q[i] == 'U' ? 8 : 0;
    switch (q[i]) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'x':
      case 'u':
      case 'U': break;
      default: return std::nullopt;
    }
    if (q.size() - i <= n || !hex(q.substr(i + 1, n), v)) return std::nullopt;
    if (q[i] == 'x') {
      if (v < 0x80 && tarnwick::IsPrintable(v)) return std::nullopt;
      out += static_cast<char>(v);
    } else {
      bool wide = q[i] == 'U';
      if (v < 0x80 || (v >= 0xD800 && v < 0xE000) || v > 0x10FFFF || (v > 0xFFFF) != wide ||
          tarnwick::IsPrintable(v))
        return std::nullopt;
      appendUtf8(out, v);
    }
    i += n;
  }
  return out;
}

// The quoted form reads back exactly, holds no control byte, and every character in it
// prints as itself (so no line break of any kind survives).
void checkQuote(const std::string& s) {
  std::string q = tarnwick::QuoteText(s);
  for (char c : q) FUZZ_CHECK(static_cast<uint8_t>(c) >= 0x20 && c != 0x7f);
  FUZZ_CHECK(tarnwick::EscapeText(s) == q.substr(1, q.size() - 2) ||
             s.find('"') != std::string::npos);
  for (std::string_view bad : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"})
    FUZZ_CHECK(q.find(bad) == std::string::npos);
  auto back = unquote(q);
  FUZZ_CHECK(back && *back == s);
}

bool sameOptions(const tarnwick::Options& a, const tarnwick::Options& b) {
  return a.pool == b.pool && a.http == b.http && a.user == b.user && a.worker == b.worker &&
         a.threads == b.threads && a.bench == b.bench && a.version == b.version;
}

void checkSplit(const std::string& user, const std::string& worker) {
  auto [addr, w] = tarnwick::splitUser(user, worker);
  size_t i = user.find_first_of(".+");
  if (i == std::string::npos || i == 0) {
    FUZZ_CHECK(addr == user && w == worker);
  } else {
    FUZZ_CHECK(addr == user.substr(0, i));
    FUZZ_CHECK(w == (worker.empty() ? user.substr(i + 1) : worker));
  }
}

bool startsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty() && args.size() < 32) {
    size_t z = in.find('\0');
    args.emplace_back(in.substr(0, z));
    in = z == std::string_view::npos ? std::string_view() : in.substr(z + 1);
  }
  const tarnwick::Options defaults = tarnwick::defaultOptions(8);
  tarnwick::ParseOutcome r = tarnwick::parseOptions(args, defaults);

  switch (r.kind) {
    case tarnwick::ParseOutcome::Error:
      FUZZ_CHECK(startsWith(r.message, "flag provided but not defined: -") ||
                 startsWith(r.message, "flag needs an argument: -") ||
                 startsWith(r.message, "invalid value \"") ||
                 startsWith(r.message, "invalid boolean value \"") ||
                 startsWith(r.message, "bad flag syntax: "));
      break;
    case tarnwick::ParseOutcome::Help: break;
    case tarnwick::ParseOutcome::Ok: {
      const tarnwick::Options& o = r.options;
      // Written back as -name=value, and as --name value, the values parse the same.
      std::vector<std::string> eq = {"-pool=" + o.pool,
                                     "-http=" + o.http,
                                     "-user=" + o.user,
                                     "-worker=" + o.worker,
                                     "-threads=" + std::to_string(o.threads),
                                     "-bench=" + std::to_string(o.bench),
                                     std::string("-version=") + (o.version ? "true" : "false")};
      tarnwick::ParseOutcome again = tarnwick::parseOptions(eq, tarnwick::defaultOptions(1));
      FUZZ_CHECK(again.kind == tarnwick::ParseOutcome::Ok && sameOptions(again.options, o));
      std::vector<std::string> sep = {"--pool",    o.pool,
                                      "--http",    o.http,
                                      "--user",    o.user,
                                      "--worker",  o.worker,
                                      "--threads", std::to_string(o.threads),
                                      "--bench",   std::to_string(o.bench),
                                      "rest",      "-bogus"};
      sep.insert(sep.begin(), o.version ? "--version" : "--version=0");  // takes no value
      again = tarnwick::parseOptions(sep, tarnwick::defaultOptions(1));
      FUZZ_CHECK(again.kind == tarnwick::ParseOutcome::Ok && sameOptions(again.options, o));
      checkSplit(o.user, o.worker);
      break;
    }
  }

  for (const std::string& a : args) {
    auto [v, reason] = tarnwick::parseInt64(a);
    bool range = false;
    auto want = oracleInt(a, range);
    FUZZ_CHECK(want.has_value() == reason.empty());
    if (want) FUZZ_CHECK(v == *want);
    if (range) FUZZ_CHECK(reason == "value out of range");
    checkQuote(a);
  }
  if (!args.empty()) {
    std::string listing = tarnwick::optionListing(args[0], defaults);
    FUZZ_CHECK(startsWith(listing, "Usage of " + args[0] + ":\n"));
    if (args.size() > 1) checkSplit(args[0], args[1]);
  }
  return 0;
}
