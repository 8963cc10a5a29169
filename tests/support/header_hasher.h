// Test support: a reference hasher of one header with many nonces, the oracle that the
// kernel's per-job hasher is checked and measured against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/types.h"
#include "pow/header.h"

namespace tarnwick::pow {

// Hashes one header with many nonces. Built once per job: the encoded items in front of the
// witness and those after it are kept, once each, in one buffer, and each nonce only writes its
// digits, the witness item and the list prefix before one Keccak-256 (the items after the
// witness move only when the witness length changes). No allocation per nonce.
// Not safe for concurrent use: one per worker.
class HeaderHasher {
 public:
  explicit HeaderHasher(const Header& h);

  // The hash of the header with its witness set to the decimal digits of nonce.
  tarnwick::common::Hash hashWithNonce(uint64_t nonce);
  // The same hash written into out.
  void hashWithNonce(uint64_t nonce, uint8_t out[32]);
  // The RLP bytes hashed for nonce; valid until the next call on this hasher.
  std::span<const uint8_t> encode(uint64_t nonce);

  // The encoded items before the witness, and after it; the same for every nonce. Valid
  // until the next Encode or HashWithNonce on this hasher.
  std::span<const uint8_t> fixedHead() const;
  std::span<const uint8_t> fixedTail() const;

 private:
  // buf_ = [room for the list prefix][head][witness item, at most 21 bytes][tail], the tail
  // right after the witness item of the last nonce encoded (of 20 digits before the first).
  static constexpr size_t kPrefixRoom = 9;
  std::vector<uint8_t> buf_;
  size_t headLen_ = 0;
  size_t tailLen_ = 0;
  size_t tailAt_ = 0;  // where the tail stands in buf_
};

}  // namespace tarnwick::pow
