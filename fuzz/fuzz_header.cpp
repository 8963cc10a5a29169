// ParseHeader on any bytes: no crash; a header that parses writes to JSON that parses back
// equal, and hashes. Its RLP form is taken apart by a decoder written here and must give back
// every field; the per-job hashers (the cached encoder and the fast kernel's) give the same
// hash as the plain header for nonces of every witness length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "pow/header.h"
#include "pow/kernel/kernel.h"
#include "support/header_hasher.h"

namespace {

// One RLP item: a byte string, or a list given as its payload.
struct Item {
  bool list;
  std::span<const uint8_t> body;
};

// Reads one item at the front of s, refusing every non-canonical form; advances s.
std::optional<Item> readItem(std::span<const uint8_t>& s) {
  if (s.empty()) return std::nullopt;
  uint8_t p = s[0];
  auto take = [&](size_t skip, size_t len, bool list) -> std::optional<Item> {
    if (s.size() < skip || s.size() - skip < len) return std::nullopt;
    Item it{list, s.subspan(skip, len)};
    s = s.subspan(skip + len);
    return it;
  };
  auto longLen = [&](size_t n, size_t& len) {
    if (n == 0 || s.size() < 1 + n || s[1] == 0) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | s[1 + i];
    return len >= 56;
  };
  size_t len = 0;
  if (p < 0x80) return take(0, 1, false);
  if (p <= 0xB7) {
    len = p - 0x80;
    if (len == 1 && s.size() > 1 && s[1] < 0x80) return std::nullopt;  // must stand alone
    return take(1, len, false);
  }
  if (p <= 0xBF) return longLen(p - 0xB7, len) ? take(1 + (p - 0xB7), len, false) : std::nullopt;
  if (p <= 0xF7) return take(1, p - 0xC0, true);
  return longLen(p - 0xF7, len) ? take(1 + (p - 0xF7), len, true) : std::nullopt;
}

std::vector<uint8_t> bigBytes(const mpz_class& v) {
  std::vector<uint8_t> out;
  if (v == 0) return out;
  size_t n = (mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8;
  out.resize(n);
  mpz_export(out.data(), nullptr, 1, 1, 1, 0, v.get_mpz_t());
  return out;
}

std::vector<uint8_t> uintBytes(uint64_t v) {
  std::vector<uint8_t> out;
  for (int s = 56; s >= 0; s -= 8)
    if (!out.empty() || (v >> s) != 0) out.push_back(static_cast<uint8_t>(v >> s));
  return out;
}

bool equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Decodes the RLP form and compares every item with the header's fields.
void checkRLP(const tarnwick::pow::Header& h, std::span<const uint8_t> enc) {
  std::span<const uint8_t> s = enc;
  auto top = readItem(s);
  FUZZ_CHECK(top && top->list && s.empty());
  std::span<const uint8_t> body = top->body;
  std::vector<std::span<const uint8_t>> items;
  while (!body.empty()) {
    auto it = readItem(body);
    FUZZ_CHECK(it && !it->list);
    items.push_back(it->body);
  }
  FUZZ_CHECK(items.size() == 14);
  const tarnwick::common::Hash* hashes[] = {&h.PreviousBlockHash, &h.StateHash,  &h.TxHash,
                                            &h.ReceiptHash,       &h.TxDebtHash, &h.DebtHash};
  const size_t hashAt[] = {0, 2, 3, 4, 5, 6};
  for (int i = 0; i < 6; ++i) FUZZ_CHECK(equal(items[hashAt[i]], hashes[i]->b));
  FUZZ_CHECK(equal(items[1], h.Creator.b));
  FUZZ_CHECK(equal(items[7], bigBytes(tarnwick::pow::BigOrZero(h.Difficulty))));
  FUZZ_CHECK(equal(items[8], uintBytes(h.Height)));
  FUZZ_CHECK(equal(items[9], bigBytes(tarnwick::pow::BigOrZero(h.CreateTimestamp))));
  FUZZ_CHECK(equal(items[10], h.Witness));
  FUZZ_CHECK(equal(items[11], h.SecondWitness));
  FUZZ_CHECK(equal(items[12], uintBytes(h.Consensus)));
  FUZZ_CHECK(equal(items[13], h.ExtraData));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tarnwick::pow::ParseHeader(text);
  if (!parsed.ok()) {
    FUZZ_CHECK(!parsed.error().message().empty());
    return 0;
  }
  tarnwick::pow::Header h = parsed.value();
  FUZZ_CHECK(h.Difficulty && h.CreateTimestamp);
  FUZZ_CHECK(*h.Difficulty >= 0 && *h.CreateTimestamp >= 0);

  std::string js = h.ToJSON();
  auto back = tarnwick::pow::ParseHeader(js);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(back.value() == h);
  FUZZ_CHECK(back.value().ToJSON() == js);

  checkRLP(h, h.EncodeRLP());
  tarnwick::common::Hash plain = h.Hash();
  FUZZ_CHECK(h.Hash() == plain);

  // Nonces of 1, 2, 19 and 20 digits, and one taken from the input.
  uint64_t mixed = 0;
  for (size_t i = 0; i < size && i < 8; ++i) mixed = mixed << 8 | data[size - 1 - i];
  const uint64_t nonces[] = {0, 42, 1000000000000000000ull, UINT64_MAX, mixed};
  tarnwick::pow::HeaderHasher cached(h);
  tarnwick::pow::kernel::JobHasher fast(h);
  for (uint64_t n : nonces) {
    tarnwick::pow::Header copy = h;
    tarnwick::common::Hash want = copy.HashWithNonce(n);
    checkRLP(copy, copy.EncodeRLP());
    std::span<const uint8_t> enc = cached.encode(n);
    FUZZ_CHECK(equal(enc, copy.EncodeRLP()));
    FUZZ_CHECK(cached.hashWithNonce(n) == want);
    FUZZ_CHECK(fast.Hash(n) == want);
  }
  return 0;
}
