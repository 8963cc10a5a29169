// The arm64 build of the seeding: plain scalar code, more chains in flight than the portable
// build keeps. arm64 cores run the division form's multiply and multiply-high on one or more
// integer pipes, and NEON has no 64-bit lane multiply, so independent scalar chains are what
// fills them. The draws and the LU are the portable ones.
#include <cstdint>

#include "pow/kernel/lanes.h"
#include "pow/kernel/seed_lanes.h"

namespace tarnwick::pow::kernel {

namespace {

// Chains per group in the batch's builds (see the cycle estimates in the README).
constexpr int kChains = 16;

// L lanes in groups of NS chains stepped together.
template <int NS, int L, bool Fork>
void seedChains(const int64_t* seeds, uint64_t* words) {
  static_assert(L % NS == 0);
  int64_t norm[L];
  for (int l = 0; l < L; ++l) norm[l] = seedloop::normalise(seeds[l]);
  for (int g = 0; g < L / NS; ++g) {
    seedloop::ScalarLanes<NS, Fork> lanes;
    lanes.init(norm + g * NS);
    seedloop::seedGroup(lanes, words + g * NS, L);
  }
}

template <int NS, int L>
void seedChainsAny(const int64_t* seeds, bool fork, uint64_t* words) {
  if (fork) {
    seedChains<NS, L, true>(seeds, words);
  } else {
    seedChains<NS, L, false>(seeds, words);
  }
}

}  // namespace

void seedRowsArm64(const int64_t* seeds, bool fork, uint64_t* words) {
  seedChainsAny<kChains, kLanes>(seeds, fork, words);
}

void seedRows32Arm64(const int64_t* seeds, bool fork, uint64_t* words) {
  seedChainsAny<kChains, kPipeLanes>(seeds, fork, words);
}

SeedRowsFn seedRowsArm64Chains(int chains, int lanes) {
  switch (chains * 100 + lanes) {
    case 416: return &seedChainsAny<4, 16>;
    case 816: return &seedChainsAny<8, 16>;
    case 1616: return &seedChainsAny<16, 16>;
    case 832: return &seedChainsAny<8, 32>;
    case 1632: return &seedChainsAny<16, 32>;
    default: return nullptr;
  }
}

}  // namespace tarnwick::pow::kernel
