#include "common/hexutil/hexutil.h"

namespace tarnwick::hexutil {

namespace {

// The value of a hex digit, or -1.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

errors::Error decError(std::string_view text) { return errors::Error(std::string(text)); }

}  // namespace

bool Has0xPrefix(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

errors::Result<std::vector<uint8_t>> HexToBytes(std::string_view s) {
  if (s.empty()) return decError(kEmptyStringText);
  if (!Has0xPrefix(s)) return decError(kMissingPrefixText);
  std::string_view digits = s.substr(2);
  std::vector<uint8_t> out;
  out.reserve(digits.size() / 2);
  size_t i = 0;
  for (; i + 1 < digits.size(); i += 2) {
    int hi = nibble(digits[i]);
    int lo = nibble(digits[i + 1]);
    if (hi < 0 || lo < 0) return decError(kSyntaxText);
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (i < digits.size()) {
    // A bad character is reported before the odd length.
    return decError(nibble(digits[i]) < 0 ? kSyntaxText : kInvalidOddLengthText);
  }
  return out;
}

std::string BytesToHex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 + 2 * b.size());
  out += "0x";
  for (uint8_t v : b) {
    out += kDigits[v >> 4];
    out += kDigits[v & 0x0F];
  }
  return out;
}

}  // namespace tarnwick::hexutil
