// The fast proof-of-work kernel: the work values of many nonces of one job at once, bit for bit
// those of pow::Check. A worker keeps one JobHasher per job and one Batch for its whole life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/types.h"
#include "pow/header.h"
#include "pow/kernel/lanes.h"

namespace pow::kernel {

// Keccak-256 of one header's encoding for many nonces. Built once per job: for each witness
// length the list prefix is fixed, so the blocks in front of the witness digits are absorbed
// once and only the rest is hashed per nonce. No allocation per nonce; one per worker (not
// safe for concurrent use).
class JobHasher {
 public:
  explicit JobHasher(const Header& header);

  // The header hash for nonce as its four big-endian 64-bit words (the generator's seeds).
  void Words(uint64_t nonce, uint64_t out[4]);
  // The header hash for nonce, equal to a copy of the header's HashWithNonce(nonce).
  common::Hash Hash(uint64_t nonce);
  uint64_t Height() const { return height_; }

 private:
  struct PerLength {
    uint64_t state[25];          // after the blocks wholly in front of the digits
    std::vector<uint8_t> rest;   // the remaining bytes, padded to whole blocks
    size_t digitsAt = 0;         // where the digits go in rest
  };
  void absorb(uint64_t nonce, uint64_t state[25]);

  uint64_t height_ = 0;
  PerLength byLength_[21];  // index: number of digits, 1 to 20
};

// Evaluates kLanes nonces of one job in lock-step. Holds its scratch buffers (allocated once);
// not safe for concurrent use: one per worker.
class Batch {
 public:
  static constexpr int kSize = kLanes;
  enum class Path { Auto, Portable, Avx2 };

  // Auto takes the AVX2 build when the processor has AVX2, else the portable one. Avx2 on a
  // processor without it falls back to Portable.
  explicit Batch(Path path = Path::Auto);

  // out[k] = the work value of nonce start + 1 + k (wrapping after 2^64 - 1), k < kSize: what
  // Check gives for that nonce on job's header, bit for bit.
  void Check(JobHasher& job, uint64_t start, double out[kSize]);
  // out[k] = Det of the hash whose words are words[k], at height.
  void Dets(const uint64_t (*words)[4], uint64_t height, double out[kSize]);

  // True when the AVX2 build runs.
  bool Vector() const { return vector_; }
  // Rows that needed the full-state fallback since construction (a rejected draw).
  uint64_t Fallbacks() const { return fallbacks_; }

 private:
  bool vector_;
  SeedRowsFn seed_;
  Det4Fn det4_;
  uint64_t fallbacks_ = 0;
  std::unique_ptr<uint64_t[]> words_;  // kRowWords x kLanes
  std::unique_ptr<double[]> mats_;     // kLanes matrices, lane-interleaved by four
};

}  // namespace pow::kernel
