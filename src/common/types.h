// Hash and address values of the chain, with their text forms.
#pragma once

#include <gmpxx.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/result.h"

namespace tarnwick::common {

inline constexpr size_t HashLength = 32;
inline constexpr size_t AddressLength = 20;

// The type of an address: the low four bits of its last byte (1 account, 2 contract), or
// ReservedAddressType for the reserved system addresses.
using AddressType = uint8_t;
inline constexpr AddressType ReservedAddressType = 16;

// A 32-byte hash, compared as raw bytes.
struct Hash {
  std::array<uint8_t, HashLength> b{};

  // "0x" and 64 lower-case hex digits. String and MarshalText give the same text.
  std::string Hex() const;
  std::string String() const { return Hex(); }
  std::string MarshalText() const { return Hex(); }
  // Parses text with HexToHash; on error the hash is left unchanged.
  tarnwick::errors::MaybeError UnmarshalText(std::string_view text);

  // Copies the last 32 bytes of p (or all of a shorter p) right-aligned into the hash; bytes in
  // front of them keep their contents.
  void SetBytes(std::span<const uint8_t> p);
  // A copy of the 32 bytes.
  std::vector<uint8_t> Bytes() const { return {b.begin(), b.end()}; }
  // The bytes as a non-negative big-endian integer.
  mpz_class Big() const;
  bool Equal(const Hash& o) const { return b == o.b; }
  bool IsEmpty() const;

  bool operator==(const Hash&) const = default;
};

// A 20-byte account address. Byte 0 carries the shard, the low four bits of byte 19 the type.
struct Address {
  std::array<uint8_t, AddressLength> b{};

  // Byte 0 when below 0x80, else 0; 0 for the empty address.
  uint64_t Shard() const;
  // The shard of the earlier rule: ((sum of bytes 0..17) + ((byte18*256 + byte19) >> 4)) % 4 + 1.
  uint64_t ShardOld() const;
  // Not empty and not above MaxSystemContractAddress in byte order.
  bool IsReserved() const;
  // ReservedAddressType for reserved addresses, else the low four bits of byte 19.
  AddressType Type() const;
  bool IsEVMContract() const { return Type() == 2; }
  // None for the empty address and for shard 1-4 with type 1 or 2; otherwise the plain error
  // "invalid address shard <shard>" or "invalid address type <type>, address = <Hex>".
  tarnwick::errors::MaybeError Validate() const;

  // The shard in decimal, "S", then the 40 lower-case hex digits. String is the same.
  std::string Hex() const;
  std::string String() const { return Hex(); }
  // Hex with its first two characters replaced by "0x".
  std::string MarshalText() const;
  // Parses text with HexToAddress; on error the address is left unchanged.
  tarnwick::errors::MaybeError UnmarshalText(std::string_view text);

  // A view of the address's own bytes.
  std::span<const uint8_t, AddressLength> Bytes() const { return b; }
  std::span<uint8_t, AddressLength> Bytes() { return b; }
  mpz_class Big() const;
  bool Equal(const Address& o) const { return b == o.b; }
  bool IsEmpty() const;

  bool operator==(const Address&) const = default;
};

inline constexpr Hash EmptyHash{};
inline constexpr Address EmptyAddress{};
inline constexpr Address MaxSystemContractAddress{
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0xFF}};

// Returned by HexToHash for "0x" or "0X" alone (built from the text there, so HexToHash works
// even while this global is still being initialised).
inline constexpr std::string_view kOnly0xPrefixText =
    "the string is invalid length only 0x or 0X prefix";
inline const tarnwick::errors::Error ErrOnly0xPrefix{std::string(kOnly0xPrefixText)};

// A Hash from bytes: the last 32 bytes, zero-padded in front when shorter.
Hash BytesToHash(std::span<const uint8_t> p);
// Decodes a "0x"-prefixed hex text into a hash (zero-padded in front, or keeping the last 32
// bytes of a longer text). Errors: ErrOnly0xPrefix and the hexutil decoding errors.
tarnwick::errors::Result<Hash> HexToHash(std::string_view s);

// 1 <= shard <= 4.
bool ValidShard(uint64_t shard);
// True when s contains a match of the account text pattern.
bool ValidAccountHex(std::string_view s);
// An address from bytes: the last 20, zero-padded in front when shorter. Never validates.
Address BytesToAddress(std::span<const uint8_t> p);
// An address from exactly 20 bytes that pass Validate; otherwise the coded error 1004 (wrong
// length) or the Validate error.
tarnwick::errors::Result<Address> NewAddress(std::span<const uint8_t> p);
// Parses an account text ("<shard>S<40 hex>", "<shard>s<40 hex>", "0x<40 hex>", or the empty
// address). Errors: coded 1007 for a text the pattern refuses, then the hex, length and
// Validate errors.
tarnwick::errors::Result<Address> HexToAddress(std::string_view s);

// The contract address derived from its creator and a hash: same shard, type 2.
Address CreateContractAddressWithHash(const Address& creator, const Hash& hash);
// The hash of a creator and a nonce from which a contract address is derived.
using ContractHashFunc = std::function<Hash(const Address& creator, uint64_t nonce)>;
// CreateContractAddressWithHash of creator and hashFn(creator, nonce); hashFn is called once.
Address CreateContractAddress(const Address& creator, uint64_t nonce,
                              const ContractHashFunc& hashFn);

}  // namespace tarnwick::common

template <>
struct std::hash<tarnwick::common::Hash> {
  size_t operator()(const tarnwick::common::Hash& h) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(h.b.data()), h.b.size()));
  }
};
template <>
struct std::hash<tarnwick::common::Address> {
  size_t operator()(const tarnwick::common::Address& a) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(a.b.data()), a.b.size()));
  }
};
