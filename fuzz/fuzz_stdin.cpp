// The standard-input stop matcher on any bytes, fed in chunks the input chooses, against an
// oracle that decodes each whole line as strict UTF-8, trims Unicode white space and compares
// with "stop" under simple case folding: feed tells "stop" in exactly the chunk that ends the
// first such line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "check.h"
#include "cmd/tarnwick/stdin.h"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<std::vector<uint32_t>> decode(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<uint8_t>(s[i]);
    int n = b < 0x80             ? 0
            : (b & 0xE0) == 0xC0 ? 1
            : (b & 0xF0) == 0xE0 ? 2
            : (b & 0xF8) == 0xF0 ? 3
                                 : -1;
    if (n < 0) return std::nullopt;
    uint32_t cp = n == 0 ? b : n == 1 ? (b & 0x1F) : n == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= n; ++k) {
      if (i + static_cast<size_t>(k) >= s.size()) return std::nullopt;
      auto c = static_cast<uint8_t>(s[i + static_cast<size_t>(k)]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = cp << 6 | (c & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += static_cast<size_t>(n) + 1;
  }
  return out;
}

bool space(uint32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool isStop(std::string_view line) {
  auto cps = decode(line);
  if (!cps) return false;
  size_t a = 0, b = cps->size();
  while (a < b && space((*cps)[a])) ++a;
  while (b > a && space((*cps)[b - 1])) --b;
  if (b - a != 4) return false;
  const uint32_t* w = cps->data() + a;
  return (w[0] == 's' || w[0] == 'S' || w[0] == 0x17F) && (w[1] == 't' || w[1] == 'T') &&
         (w[2] == 'o' || w[2] == 'O') && (w[3] == 'p' || w[3] == 'P');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  // Where the first "stop" line ends (the offset of its line feed), if there is one.
  std::optional<size_t> stopAt;
  for (size_t start = 0; start < in.size();) {
    size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) break;
    if (isStop(in.substr(start, nl - start))) {
      stopAt = nl;
      break;
    }
    start = nl + 1;
  }

  tarnwick::StopLineMatcher m;
  for (size_t off = 0; off < in.size(); off += chunk) {
    std::string_view piece = in.substr(off, chunk);
    bool said = m.feed(piece);
    bool want = stopAt && *stopAt >= off && *stopAt < off + piece.size();
    FUZZ_CHECK(said == want);
    if (said) break;
  }
  return 0;
}
