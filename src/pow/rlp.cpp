#include "pow/rlp.h"

#include <cstdio>
#include <cstdlib>

namespace tarnwick::pow::rlp {

namespace {

// Bytes of n written big-endian without leading zeros; n > 0.
size_t lengthBytes(size_t n) {
  size_t k = 0;
  for (; n != 0; n >>= 8) ++k;
  return k;
}

// Writes the prefix byte base + 55 + k and the k length bytes of n, or base + n for short n.
void writePrefix(uint8_t* out, uint8_t base, size_t n) {
  if (n <= 55) {
    out[0] = static_cast<uint8_t>(base + n);
    return;
  }
  size_t k = lengthBytes(n);
  out[0] = static_cast<uint8_t>(base + 55 + k);
  for (size_t i = 0; i < k; ++i) out[k - i] = static_cast<uint8_t>(n >> (8 * i));
}

void appendPrefix(std::vector<uint8_t>& out, uint8_t base, size_t n) {
  uint8_t p[9];
  writePrefix(p, base, n);
  out.insert(out.end(), p, p + (n <= 55 ? 1 : 1 + lengthBytes(n)));
}

}  // namespace

size_t StringPrefixSize(size_t n, uint8_t first) {
  if (n == 1 && first < 0x80) return 0;
  return n <= 55 ? 1 : 1 + lengthBytes(n);
}

size_t ListPrefixSize(size_t n) { return n <= 55 ? 1 : 1 + lengthBytes(n); }

void WriteListPrefix(uint8_t* out, size_t n) { writePrefix(out, 0xC0, n); }

void AppendStringPrefix(std::vector<uint8_t>& out, std::span<const uint8_t> s) {
  if (!(s.size() == 1 && s[0] < 0x80)) appendPrefix(out, 0x80, s.size());
}

void AppendString(std::vector<uint8_t>& out, std::span<const uint8_t> s) {
  AppendStringPrefix(out, s);
  out.insert(out.end(), s.begin(), s.end());
}

void AppendUint(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8] = {};
  size_t k = 0;
  for (uint64_t x = v; x != 0; x >>= 8) ++k;
  for (size_t i = 0; i < k; ++i) b[k - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  AppendString(out, std::span<const uint8_t>(b, k));
}

void AppendBig(std::vector<uint8_t>& out, const mpz_class& v) {
  if (sgn(v) < 0) {
    // Headers from outside are refused when parsed, so only a caller's own bug gets here.
    std::fputs("rlp: cannot encode a negative integer\n", stderr);
    std::abort();
  }
  if (sgn(v) == 0) {
    out.push_back(0x80);
    return;
  }
  std::vector<uint8_t> b((mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8);
  size_t k = 0;
  mpz_export(b.data(), &k, 1, 1, 1, 0, v.get_mpz_t());
  AppendString(out, std::span<const uint8_t>(b.data(), k));
}

void AppendList(std::vector<uint8_t>& out, std::span<const uint8_t> payload) {
  appendPrefix(out, 0xC0, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace tarnwick::pow::rlp
