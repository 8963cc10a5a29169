#include "common/types.h"

#include <algorithm>

#include "common/errors/errors.h"
#include "common/hexutil/hexutil.h"

namespace tarnwick::common {

namespace {

mpz_class bigEndian(std::span<const uint8_t> p) {
  mpz_class v;
  mpz_import(v.get_mpz_t(), p.size(), 1, 1, 1, 0, p.data());
  return v;
}

}  // namespace

// ---- Hash ----

std::string Hash::Hex() const { return hexutil::BytesToHex(b); }

errors::MaybeError Hash::UnmarshalText(std::string_view text) {
  auto r = HexToHash(text);
  if (!r.ok()) return r.error();
  *this = r.value();
  return std::nullopt;
}

void Hash::SetBytes(std::span<const uint8_t> p) {
  if (p.size() > HashLength) p = p.last(HashLength);
  std::copy(p.begin(), p.end(), b.end() - static_cast<std::ptrdiff_t>(p.size()));
}

mpz_class Hash::Big() const { return bigEndian(b); }

bool Hash::IsEmpty() const { return *this == EmptyHash; }

Hash BytesToHash(std::span<const uint8_t> p) {
  Hash h;
  h.SetBytes(p);
  return h;
}

errors::Result<Hash> HexToHash(std::string_view s) {
  if (s == "0x" || s == "0X") return errors::Error(std::string(kOnly0xPrefixText));
  auto bytes = hexutil::HexToBytes(s);
  if (!bytes.ok()) return bytes.error();
  return BytesToHash(bytes.value());
}

// ---- Address ----

uint64_t Address::Shard() const {
  // Byte 0 read as a one-byte unsigned varint; an incomplete varint (high bit set) counts as 0.
  if (IsEmpty()) return 0;
  return b[0] < 0x80 ? b[0] : 0;
}

uint64_t Address::ShardOld() const {
  uint64_t sum = 0;
  for (size_t i = 0; i < 18; ++i) sum += b[i];
  sum += (static_cast<uint64_t>(b[18]) * 256 + b[19]) >> 4;
  return sum % 4 + 1;
}

bool Address::IsReserved() const { return !IsEmpty() && b <= MaxSystemContractAddress.b; }

AddressType Address::Type() const {
  if (IsReserved()) return ReservedAddressType;
  return b[19] & 0x0F;
}

errors::MaybeError Address::Validate() const {
  if (IsEmpty()) return std::nullopt;
  if (!ValidShard(Shard())) {
    return errors::Error("invalid address shard " + std::to_string(Shard()));
  }
  AddressType t = Type();
  if (t != 1 && t != 2 && t != ReservedAddressType) {
    return errors::Error("invalid address type " + std::to_string(t) + ", address = " + Hex());
  }
  return std::nullopt;
}

std::string Address::Hex() const {
  // BytesToHex gives "0x" + digits; the digits follow the shard and "S".
  return std::to_string(Shard()) + "S" + hexutil::BytesToHex(b).substr(2);
}

std::string Address::MarshalText() const {
  std::string s = Hex();
  s.replace(0, 2, "0x");
  return s;
}

errors::MaybeError Address::UnmarshalText(std::string_view text) {
  auto r = HexToAddress(text);
  if (!r.ok()) return r.error();
  *this = r.value();
  return std::nullopt;
}

mpz_class Address::Big() const { return bigEndian(b); }

bool Address::IsEmpty() const { return *this == EmptyAddress; }

bool ValidShard(uint64_t shard) { return shard >= 1 && shard <= 4; }

Address BytesToAddress(std::span<const uint8_t> p) {
  if (p.size() > AddressLength) p = p.last(AddressLength);
  Address a;
  std::copy(p.begin(), p.end(), a.b.end() - static_cast<std::ptrdiff_t>(p.size()));
  return a;
}

errors::Result<Address> NewAddress(std::span<const uint8_t> p) {
  if (p.size() != AddressLength) {
    return errors::Create(1004,
                          {static_cast<int64_t>(p.size()), static_cast<int64_t>(AddressLength)});
  }
  Address a;
  std::copy(p.begin(), p.end(), a.b.begin());
  if (auto err = a.Validate()) return *err;
  return a;
}

errors::Result<Address> HexToAddress(std::string_view s) {
  if (!ValidAccountHex(s)) return errors::Create(1007, {std::string(s)});
  // Every text the pattern accepts has at least 42 characters.
  std::string hex = "0x";
  hex += s.substr(2);
  auto bytes = hexutil::HexToBytes(hex);
  if (!bytes.ok()) return bytes.error();
  return NewAddress(bytes.value());
}

Address CreateContractAddressWithHash(const Address& creator, const Hash& hash) {
  const uint64_t s = creator.Shard();
  uint64_t sum = 0;
  for (size_t i = 14; i < HashLength; ++i) sum += hash.b[i];
  const uint64_t r = sum % 4 + 1;
  const uint64_t d = r <= s ? s - r : s + 4 - r;
  const uint64_t tail = d * 16 + 2;
  Address a;
  a.b[0] = static_cast<uint8_t>(s);
  std::copy(hash.b.begin() + 15, hash.b.end(), a.b.begin() + 1);
  a.b[18] = static_cast<uint8_t>(tail >> 8);
  a.b[19] = static_cast<uint8_t>(tail);
  return a;
}

Address CreateContractAddress(const Address& creator, uint64_t nonce,
                              const ContractHashFunc& hashFn) {
  return CreateContractAddressWithHash(creator, hashFn(creator, nonce));
}

}  // namespace tarnwick::common
