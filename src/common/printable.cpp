#include "common/printable.h"

#include <algorithm>
#include <cstdio>

#include "json/json.h"

namespace tarnwick {

namespace {

void appendEscaped(std::string& out, std::string_view s, bool quoted) {
  char buf[16];
  while (!s.empty()) {
    auto [cp, len] = json::DecodeUTF8(s);
    if (len == 0) {  // a byte that is not part of valid UTF-8
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[0]));
      out += buf;
      s.remove_prefix(1);
      continue;
    }
    if (cp == '\\' || (quoted && cp == '"')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (IsPrintable(cp)) {
      out.append(s.substr(0, len));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else {
      const char* form = cp < 0x80 ? "\\x%02x" : cp <= 0xFFFF ? "\\u%04x" : "\\U%08x";
      std::snprintf(buf, sizeof buf, form, static_cast<unsigned>(cp));
      out += buf;
    }
    s.remove_prefix(len);
  }
}

}  // namespace

bool IsPrintable(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) return true;  // the common case, without the search
  std::span<const CodeRange> r = PrintableRanges();
  auto it = std::upper_bound(r.begin(), r.end(), cp,
                             [](char32_t v, const CodeRange& range) { return v < range.first; });
  return it != r.begin() && cp <= std::prev(it)->last;
}

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, false);
  return out;
}

std::string QuoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  appendEscaped(out, text, true);
  out += '"';
  return out;
}

}  // namespace tarnwick
