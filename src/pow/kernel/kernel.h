// The fast proof-of-work kernel: the work values of many nonces of one job at once, bit for bit
// those of pow::Check. One JobHasher per job is shared by all workers; each worker keeps one
// Batch for its whole life.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "pow/header.h"
#include "pow/kernel/lanes/shape.h"

namespace tarnwick::pow::kernel {

// Keccak-256 of one header's encoding for many nonces. Built once per job and then never
// changed, so one object serves every worker at once. It reads the header's byte strings where
// they lie (it keeps the header alive), and keeps per witness length only the sponge state
// after the blocks wholly in front of the digits and the few bytes between those blocks and the
// digits; each nonce absorbs from there its digits and the items after the witness. No
// allocation per nonce.
class JobHasher {
 public:
  // Hashes *header, which nobody may change while this hasher lives.
  explicit JobHasher(std::shared_ptr<const Header> header);
  // Hashes a copy of header.
  explicit JobHasher(const Header& header);
  JobHasher(const JobHasher&) = delete;
  JobHasher& operator=(const JobHasher&) = delete;

  // The header hash for nonce as its four big-endian 64-bit words (the generator's seeds).
  void Words(uint64_t nonce, uint64_t out[4]) const;
  // The header hash for nonce, equal to a copy of the header's HashWithNonce(nonce).
  common::Hash Hash(uint64_t nonce) const;
  uint64_t Height() const { return header_->Height; }
  // A number no other JobHasher of this process has.
  uint64_t Serial() const { return serial_; }

 private:
  static constexpr size_t kRate = 136;  // Keccak-256 block bytes
  struct PerLength {
    uint64_t state[25];   // after the blocks wholly in front of the digits
    uint8_t lead[kRate];  // the bytes from the end of those blocks to the digits
    size_t leadLen = 0;
  };
  void absorb(uint64_t nonce, uint64_t state[25]) const;

  std::shared_ptr<const Header> header_;
  uint64_t serial_;
  // The items after the witness are glue_[0, glueMid_), SecondWitness's bytes, the rest of
  // glue_, ExtraData's bytes: the header's byte strings with the prefixes and the integer
  // item around them.
  std::vector<uint8_t> glue_;
  size_t glueMid_ = 0;
  PerLength byLength_[21];  // index: number of digits, 1 to 20
};

// Evaluates kSize nonces of one job in lock-step. Holds its scratch buffers (allocated once);
// not safe for concurrent use: one per worker.
//
// Consecutive Check calls on the same job whose start rises by kSize (the worker's nonce
// loop) are pipelined: while a batch runs its last 15 rows, the next batch (the following
// kSize nonces) runs its first 15, so twice as many independent seedings are in flight. The
// AVX-512 build keeps six batches in flight, five rows apart: its seeding needs more
// independent lanes to fill the processor. Batches begun in advance are never reported until
// the call that asks for them; any other call drops them and starts afresh. The values are
// the same either way.
class Batch {
 public:
  static constexpr int kSize = lanes::kLanes;
  // The builds of the pieces: Portable runs anywhere; Avx2 on x86-64 processors with AVX2;
  // Avx512 on x86-64 processors with AVX-512 (see haveAvx512); Arm64 on any arm64 processor;
  // Sve on arm64 processors with SVE at a 256-bit vector length.
  enum class Path { Auto, Portable, Avx2, Arm64, Sve, Avx512 };

  // Batches in flight at most (see Check).
  static constexpr int kMaxDepth = 6;

  // The functions a build evaluates a batch with, and the batches it keeps in flight.
  struct Pieces {
    lanes::SeedRowsFn seed16;  // kLanes rows
    lanes::SeedRowsFn seed32;  // kPipeLanes rows
    lanes::Rows4Fn rows4;
    lanes::Det4Fn det4;
    // The seedings of 3 to kMaxDepth batches at once, where depth asks for them.
    std::array<lanes::SeedRowsFn, kMaxDepth - 2> deeper{};
    int depth = 2;  // batches in flight in Check, a divisor of 30
  };

  // The builds this binary holds for its processor family, fastest first and Portable last:
  // the order in which Auto and the start-up check take them.
  static std::span<const Path> Preference();
  // True when this binary holds path's build and the processor runs it (Portable always;
  // Auto never: it is not a build).
  static bool Runnable(Path path);
  // The pieces of path's build when this binary holds it and the processor runs it, none
  // otherwise, and none for Auto, which is no build.
  static std::optional<Pieces> PiecesOf(Path path);

  // Auto takes the first build of Preference() that the processor runs. Any other path that
  // the processor (or this build's target) cannot run falls back to Portable.
  explicit Batch(Path path = Path::Auto);
  // For tests: a batch that evaluates with the given pieces and reports path as its build.
  Batch(Path path, const Pieces& pieces);
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // out[k] = the work value of nonce start + 1 + k (wrapping after 2^64 - 1), k < kSize: what
  // Check gives for that nonce on job's header, bit for bit.
  void Check(const JobHasher& job, uint64_t start, double out[kSize]);
  // out[k] = Det of the hash whose words are words[k], at height (no pipelining).
  void Dets(const uint64_t (*words)[4], uint64_t height, double out[kSize]);
  // Drops the batch begun in advance, if any.
  void Reset() { pending_ = false; }

  // The build that runs (never Auto).
  Path Runs() const { return path_; }
  // Its name as the start-up line gives it: "portable", "AVX2", "AVX-512", "arm64" or "SVE".
  static const char* Name(Path path);
  // Rows that needed the full-state fallback since construction (a rejected draw).
  uint64_t Fallbacks() const { return fallbacks_; }
  // For tests: every row takes the full-state fallback, as after a rejected draw.
  void ForceFallbackForTest(bool on) { forceFallback_ = on; }

 private:
  // One batch in progress: its nonces' hash words, running seeds and matrices.
  struct Block {
    uint64_t w[kSize][4];
    uint64_t s[kSize];
    int64_t seeds[kSize];
    double* mats;  // kSize matrices, lane-interleaved by lanes::kLuWidth
    int row = 0;
    bool fork = false;
  };
  void begin(Block& b, const uint64_t (*w)[4], uint64_t height);
  // One row of every block in blocks (one to depth_), seeded together.
  void rowStep(Block* const* blocks, int count);
  void finish(Block& b, double out[kSize]);

  Path path_;
  bool forceFallback_ = false;
  lanes::SeedRowsFn seed16_;
  lanes::SeedRowsFn seed32_;
  lanes::SeedRowsFn deeper_[kMaxDepth - 2] = {};  // the seedings of 3 to 6 blocks
  int depth_ = 2;                                 // batches in flight in Check, a divisor of 30
  lanes::Rows4Fn rows4_;
  lanes::Det4Fn det4_;
  uint64_t fallbacks_ = 0;
  // One allocation, 64-byte aligned: the seeding's words (kRowWords x depth_ * kLanes), then
  // the blocks' matrices.
  std::unique_ptr<unsigned char[]> scratch_;
  uint64_t* words_ = nullptr;
  Block blocks_[kMaxDepth];    // a ring of depth_ blocks
  int cur_ = 0;                // the block that finishes next
  bool pending_ = false;       // blocks_[cur_] (and the next depth_ - 2) hold begun batches for:
  uint64_t pendingJob_ = 0;    //   this job (JobHasher::Serial)
  uint64_t pendingStart_ = 0;  //   and this start
};

}  // namespace tarnwick::pow::kernel
