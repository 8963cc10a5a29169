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

// Reads back a text written by quote: \" \\ \a \b \f \n \r \t \v, \xNN and \uNNNN.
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
    switch (q[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x':
        if (q.size() - i < 3 || !hex(q.substr(i + 1, 2), v)) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
        break;
      case 'u':
        // quote writes only the C1 controls this way
        if (q.size() - i < 5 || !hex(q.substr(i + 1, 4), v) || v < 0x80 || v >= 0x800)
          return std::nullopt;
        out += static_cast<char>(0xC0 | (v >> 6));
        out += static_cast<char>(0x80 | (v & 0x3F));
        i += 4;
        break;
      default: return std::nullopt;
    }
  }
  return out;
}

void checkQuote(const std::string& s) {
  std::string q = tarnwick::quote(s);
  for (char c : q) FUZZ_CHECK(static_cast<uint8_t>(c) >= 0x20 && c != 0x7f);
  auto back = unquote(q);
  FUZZ_CHECK(back && *back == s);
}

bool sameOptions(const tarnwick::Options& a, const tarnwick::Options& b) {
  return a.pool == b.pool && a.http == b.http && a.user == b.user && a.worker == b.worker &&
         a.threads == b.threads && a.bench == b.bench;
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
                 startsWith(r.message, "bad flag syntax: "));
      break;
    case tarnwick::ParseOutcome::Help:
      break;
    case tarnwick::ParseOutcome::Ok: {
      const tarnwick::Options& o = r.options;
      // Written back as -name=value, and as --name value, the values parse the same.
      std::vector<std::string> eq = {"-pool=" + o.pool, "-http=" + o.http, "-user=" + o.user,
                                     "-worker=" + o.worker, "-threads=" + std::to_string(o.threads),
                                     "-bench=" + std::to_string(o.bench)};
      tarnwick::ParseOutcome again = tarnwick::parseOptions(eq, tarnwick::defaultOptions(1));
      FUZZ_CHECK(again.kind == tarnwick::ParseOutcome::Ok && sameOptions(again.options, o));
      std::vector<std::string> sep = {"--pool", o.pool, "--http", o.http, "--user", o.user,
                                      "--worker", o.worker, "--threads", std::to_string(o.threads),
                                      "--bench", std::to_string(o.bench), "rest", "-bogus"};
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
