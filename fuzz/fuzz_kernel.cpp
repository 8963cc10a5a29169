// The fast kernel against the reference determinant on hashes and heights the fuzzer picks:
// for every lane, every build the processor runs (portable, AVX2, AVX-512; arm64, SVE) must
// give exactly the bits of tarnwick::pow::Det, on both sides of the seeding fork.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "check.h"
#include "pow/det.h"
#include "pow/kernel/kernel.h"

namespace {

using tarnwick::pow::kernel::Batch;

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 + 32) return 0;
  uint64_t height = 0;
  for (int i = 0; i < 8; ++i) height = height << 8 | data[i];
  data += 8;
  size -= 8;

  // Lane k takes the k-th 32 bytes of the input; lanes past its end take the first hash with
  // one byte flipped per lane, so every lane differs.
  tarnwick::common::Hash hashes[Batch::kSize];
  uint64_t words[Batch::kSize][4];
  for (int k = 0; k < Batch::kSize; ++k) {
    size_t at = static_cast<size_t>(k) * 32;
    if (at + 32 <= size) {
      std::memcpy(hashes[k].b.data(), data + at, 32);
    } else {
      std::memcpy(hashes[k].b.data(), data, 32);
      hashes[k].b[static_cast<size_t>(k)] ^= static_cast<uint8_t>(0xA5 + k);
    }
    for (int w = 0; w < 4; ++w) {
      uint64_t v = 0;
      for (int b = 0; b < 8; ++b) v = v << 8 | hashes[k].b[static_cast<size_t>(8 * w + b)];
      words[k][w] = v;
    }
  }

  double want[Batch::kSize];
  for (int k = 0; k < Batch::kSize; ++k) want[k] = tarnwick::pow::Det(hashes[k], height, nullptr);

  static Batch builds[] = {Batch(Batch::Path::Portable), Batch(Batch::Path::Avx2),
                           Batch(Batch::Path::Avx512), Batch(Batch::Path::Arm64),
                           Batch(Batch::Path::Sve)};
  double got[Batch::kSize];
  for (Batch& b : builds) {
    // A build the processor does not run is the portable one again.
    if (&b != &builds[0] && b.Runs() == Batch::Path::Portable) continue;
    b.Dets(words, height, got);
    for (int k = 0; k < Batch::kSize; ++k) FUZZ_CHECK(sameBits(got[k], want[k]));
  }
  return 0;
}
