// Recursive Length Prefix encoding: the byte-string, integer and list forms that the block
// header is hashed in. Encoders append to a caller's buffer.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::pow::rlp {

// Bytes of the prefix of a byte string of length n whose first byte is first (when n == 1).
// 0 for a single byte below 0x80, 1 for lengths up to 55, else 1 + the length's byte count.
size_t StringPrefixSize(size_t n, uint8_t first);
// Bytes of the list prefix for a payload of n bytes: 1 up to 55, else 1 + the length's bytes.
size_t ListPrefixSize(size_t n);

// Writes the list prefix for a payload of n bytes at out (ListPrefixSize(n) bytes).
void WriteListPrefix(uint8_t* out, size_t n);

// Appends the encoding of the byte string s.
void AppendString(std::vector<uint8_t>& out, std::span<const uint8_t> s);
// Appends what AppendString writes in front of s's bytes: nothing for a single byte below 0x80.
void AppendStringPrefix(std::vector<uint8_t>& out, std::span<const uint8_t> s);
// Appends the encoding of v: 0 as the empty string, else its big-endian bytes without
// leading zeros as a byte string.
void AppendUint(std::vector<uint8_t>& out, uint64_t v);
// As AppendUint for a non-negative integer of any size. v must not be negative.
void AppendBig(std::vector<uint8_t>& out, const mpz_class& v);
// Appends the list prefix for payload, then payload.
void AppendList(std::vector<uint8_t>& out, std::span<const uint8_t> payload);

}  // namespace tarnwick::pow::rlp
