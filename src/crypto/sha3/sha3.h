// The Keccak sponge over Keccak-f[1600]: the four fixed-output SHA-3 functions and Keccak-256
// with the original Keccak padding (domain byte 0x01), plus fast free functions for the miner's
// hash path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tarnwick::sha3 {

// The Keccak-f[1600] permutation (24 rounds) on 25 little-endian lanes, in place.
void KeccakF1600(uint64_t state[25]);

namespace detail {
// The same permutation without processor-specific instructions (KeccakF1600 picks the fastest
// variant the processor has); exposed so that tests cover both.
void KeccakF1600Portable(uint64_t state[25]);
}  // namespace detail

// Keccak-256 with domain byte 0x01 of len bytes at data into out. Allocation-free.
void Keccak256(const uint8_t* data, size_t len, uint8_t out[32]);

// The general hash interface: absorb bytes, take the digest without disturbing the hash.
class Hasher {
 public:
  virtual ~Hasher() = default;
  // Absorbs p; returns its length. Never fails.
  virtual size_t Write(std::span<const uint8_t> p) = 0;
  // Returns b with the digest of everything written so far appended; the hash is unchanged.
  virtual std::vector<uint8_t> Sum(std::span<const uint8_t> b = {}) const = 0;
  virtual void Reset() = 0;
  // Digest length in bytes.
  virtual int Size() const = 0;
  // Block (rate) size in bytes.
  virtual int BlockSize() const = 0;
};

// An extendable-output hash: absorb, then read an unbounded stream of output.
class ShakeHash {
 public:
  virtual ~ShakeHash() = default;
  virtual size_t Write(std::span<const uint8_t> p) = 0;
  // Fills out with the next output bytes; returns its length. Never fails.
  virtual size_t Read(std::span<uint8_t> out) = 0;
  // An independent copy in the same position.
  virtual std::unique_ptr<ShakeHash> Clone() const = 0;
  virtual void Reset() = 0;
};

enum class SpongeDirection : uint8_t { SpongeAbsorbing = 0, SpongeSqueezing = 1 };

// The sponge. Cheap to copy (copies are independent); not safe for concurrent use.
// Writing to a sponge after reading from it is a broken contract: the process prints
// "sha3: write to sponge after read" on standard error and aborts.
// Made only by the New... constructors below.
class State final : public Hasher, public ShakeHash {
 public:
  size_t Write(std::span<const uint8_t> p) override;
  size_t Write(std::string_view p) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
  }
  size_t Read(std::span<uint8_t> out) override;
  std::vector<uint8_t> Sum(std::span<const uint8_t> b = {}) const override;
  void Reset() override;
  std::unique_ptr<ShakeHash> Clone() const override;
  int BlockSize() const override { return rate_; }
  int Size() const override { return outputLen_; }

 private:
  friend State New224();
  friend State New256();
  friend State New384();
  friend State New512();
  friend State NewKeccak256();
  // rate: 72, 104, 136, 144 or 168 bytes (what storage_ and the absorb step handle);
  // outputLen: digest bytes, below rate; dsbyte: domain byte.
  State(int rate, int outputLen, uint8_t dsbyte);

  void permute();
  void padAndPermute(uint8_t d);

  uint64_t a_[25];
  uint8_t storage_[168];
  // buf is storage_[bufStart_, bufStart_ + bufLen_): an index view, so copies stay independent.
  int bufStart_;
  int bufLen_;
  int rate_;
  int outputLen_;
  uint8_t dsbyte_;
  SpongeDirection direction_;
};

State New224();        // SHA3-224: rate 144, 28-byte digest, domain byte 0x06
State New256();        // SHA3-256: rate 136, 32-byte digest, domain byte 0x06
State New384();        // SHA3-384: rate 104, 48-byte digest, domain byte 0x06
State New512();        // SHA3-512: rate 72, 64-byte digest, domain byte 0x06
State NewKeccak256();  // Keccak-256: rate 136, 32-byte digest, domain byte 0x01
// Same as NewKeccak256.
inline State NewLegacyKeccak256() { return NewKeccak256(); }

// The process-wide table of hash constructors. The four SHA-3 constructors are entered at
// start-up (and in any case before the first lookup answers).
enum class HashID : uint8_t { SHA3_224, SHA3_256, SHA3_384, SHA3_512 };
using HashConstructor = std::unique_ptr<Hasher> (*)();

// Enters (or replaces) the constructor of id. Thread-safe.
void RegisterHash(HashID id, HashConstructor ctor);
// The constructor registered for id, or nullptr. Thread-safe.
HashConstructor LookupHash(HashID id);

}  // namespace tarnwick::sha3
