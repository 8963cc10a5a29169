// Hex text, hash text and address text parsing on any bytes. Each parse is held against an
// oracle written from the rules of the text forms, and every value that parses is written
// back and read again. Bytes taken as a raw hash or address go the other way: written as text,
// they parse back exactly when they are a valid value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "common/hexutil/hexutil.h"
#include "common/types.h"

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// What HexToBytes must give: the error text, or "" and the lower-case digits.
std::string expectedHexError(std::string_view s) {
  if (s.empty()) return std::string(tarnwick::hexutil::kEmptyStringText);
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
    return std::string(tarnwick::hexutil::kMissingPrefixText);
  std::string_view d = s.substr(2);
  for (char c : d)
    if (!isHex(c)) return std::string(tarnwick::hexutil::kSyntaxText);
  if (d.size() % 2 != 0) return std::string(tarnwick::hexutil::kInvalidOddLengthText);
  return "";
}

void checkText(std::string_view s) {
  // HexToBytes.
  auto bytes = tarnwick::hexutil::HexToBytes(s);
  std::string want = expectedHexError(s);
  if (want.empty()) {
    FUZZ_CHECK(bytes.ok());
    FUZZ_CHECK(tarnwick::hexutil::BytesToHex(bytes.value()) == "0x" + lower(s.substr(2)));
  } else {
    FUZZ_CHECK(!bytes.ok());
    FUZZ_CHECK(bytes.error().message() == want);
  }

  // HexToHash: the last 64 digits, zero-padded in front.
  auto h = tarnwick::common::HexToHash(s);
  if (s == "0x" || s == "0X") {
    FUZZ_CHECK(!h.ok() && h.error().message() == tarnwick::common::kOnly0xPrefixText);
  } else if (!want.empty()) {
    FUZZ_CHECK(!h.ok() && h.error().message() == want);
  } else {
    FUZZ_CHECK(h.ok());
    std::string d = lower(s.substr(2));
    if (d.size() > 64) d = d.substr(d.size() - 64);
    FUZZ_CHECK(h.value().Hex() == "0x" + std::string(64 - d.size(), '0') + d);
    auto back = tarnwick::common::HexToHash(h.value().Hex());
    FUZZ_CHECK(back.ok() && back.value() == h.value());
  }

  // HexToAddress: what it accepts is 42 characters, a valid value, and written back reads the
  // same; the shard in front of "S"/"s" agrees with byte 0.
  auto a = tarnwick::common::HexToAddress(s);
  if (a.ok()) {
    const tarnwick::common::Address& v = a.value();
    FUZZ_CHECK(s.size() == 42);
    FUZZ_CHECK(!v.Validate());
    FUZZ_CHECK(v.IsEmpty() ||
               (v.Shard() >= 1 && v.Shard() <= 4 && (v.Type() == 1 || v.Type() == 2)));
    FUZZ_CHECK(lower(s.substr(2)) == v.Hex().substr(2));
    bool hexForm = s[0] == '0' && s[1] == 'x';
    bool shardForm = s[0] == v.Hex()[0] && (s[1] == 'S' || s[1] == 's');
    FUZZ_CHECK(hexForm || shardForm);
    for (const std::string& text : {v.Hex(), v.MarshalText()}) {
      auto back = tarnwick::common::HexToAddress(text);
      FUZZ_CHECK(back.ok() && back.value() == v);
    }
  } else {
    FUZZ_CHECK(!a.error().message().empty());
  }

  // UnmarshalText leaves the value untouched on error.
  tarnwick::common::Address keep{{1, 2, 3}};
  tarnwick::common::Address before = keep;
  if (keep.UnmarshalText(s)) FUZZ_CHECK(keep == before);
}

void checkRaw(const uint8_t* data, size_t size) {
  if (size >= tarnwick::common::AddressLength) {
    tarnwick::common::Address a;
    for (size_t i = 0; i < tarnwick::common::AddressLength; ++i) a.b[i] = data[i];
    bool valid = a.IsEmpty() ||
                 (a.b[0] >= 1 && a.b[0] <= 4 && ((a.b[19] & 0x0F) == 1 || (a.b[19] & 0x0F) == 2));
    FUZZ_CHECK(!a.Validate() == valid);
    for (const std::string& text : {a.Hex(), a.MarshalText()}) {
      auto back = tarnwick::common::HexToAddress(text);
      FUZZ_CHECK(back.ok() == valid);
      if (valid) FUZZ_CHECK(back.value() == a);
    }
    auto made = tarnwick::common::NewAddress({data, tarnwick::common::AddressLength});
    FUZZ_CHECK(made.ok() == valid);
  }
  if (size >= tarnwick::common::HashLength) {
    tarnwick::common::Hash h = tarnwick::common::BytesToHash({data, size});
    auto back = tarnwick::common::HexToHash(h.Hex());
    FUZZ_CHECK(back.ok() && back.value() == h);
    FUZZ_CHECK(tarnwick::hexutil::BytesToHex({data + size - tarnwick::common::HashLength,
                                              tarnwick::common::HashLength}) == h.Hex());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkText(std::string_view(reinterpret_cast<const char*>(data), size));
  checkRaw(data, size);
  return 0;
}
