/*
 * Holds the small helpers that the command line and both servers share: event lines, bounded
 * integers, protocol lines and share verdicts. logVerdict formats through say, which writes
 * straight to descriptor 1 without stdio buffering.
 */
#include "testpool/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/printable.h"

namespace tarnwick::testpool {

namespace {

std::string shortDet(double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", d);
  return buf;
}

}  // namespace

void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* text = nullptr;
  int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  // On failure text is not defined, so it is neither read nor freed.
  if (n < 0) return;
  std::string line(text, static_cast<size_t>(n));
  std::free(text);
  line.push_back('\n');
  size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(1, line.data() + off, line.size() - off);
    // An interrupted write is retried and a short one continues from off; on another failure the
    // rest of the line is dropped.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

std::optional<int> parseInt(const std::string& s, int lo, int hi) {
  // Nine digits reach at most 999999999, which fits a 32-bit int, so the sum below cannot
  // overflow.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<std::string> nextLine(net::LineReader& reader, Clock::time_point until) {
  auto line = reader.readLine(until);
  // An empty line is returned as empty text, distinct from nothing, which ends the connection's
  // reading.
  if (!line.ok()) return std::nullopt;
  std::string text = std::move(line).value();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

void logVerdict(const Verdict& v, std::string_view jobID, std::string_view nonce,
                const std::string& who) {
  using tarnwick::EscapeText;
  // who is printed as given, so callers escape the names in it first.
  if (v.accepted)
    say("share accepted%s job=%s nonce=%s det=%s from %s", v.block ? " BLOCK" : "",
        EscapeText(jobID).c_str(), EscapeText(nonce).c_str(), shortDet(v.det).c_str(), who.c_str());
  else
    say("share rejected job=%s nonce=%s (%s) from %s", EscapeText(jobID).c_str(),
        EscapeText(nonce).c_str(), v.reason.c_str(), who.c_str());
}

}  // namespace tarnwick::testpool
