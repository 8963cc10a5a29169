// The shape of a batch, and the types of the pieces (lanes.h) that Batch::Pieces holds. No
// code: kernel.h includes it, and so do the files built with an instruction set's flags.
#pragma once

#include <cstdint>

namespace tarnwick::pow::kernel::lanes {

// Nonces evaluated together by one Batch.
inline constexpr int kLanes = 16;
// Lanes seeded together when two batches overlap (see Batch::Check).
inline constexpr int kPipeLanes = 2 * kLanes;
// Matrices factored together in one LU pass (one per vector lane).
inline constexpr int kLuWidth = 4;

// A row's 60 draws, when none is rejected, read only vec[274..333] and vec[547..606]:
// draw k (0..59) is vec[333 - k] + vec[606 - k]. These 120 words are kept, low block first.
inline constexpr int kRowWords = 120;
inline constexpr int kLowFirst = 274;   // word j < 60 is vec[274 + j]
inline constexpr int kHighFirst = 547;  // word j >= 60 is vec[547 + j - 60]

// Seeds kLanes generator rows (seedRows*).
using SeedRowsFn = void (*)(const int64_t* seeds, bool fork, uint64_t* words);
// The rows of draws of four lanes (rows4*).
using Rows4Fn = int (*)(const uint64_t* words, int stride, double* row, int64_t* seedOut);
// The determinants of kLuWidth matrices (det4*).
using Det4Fn = void (*)(double* a, double* out);

}  // namespace tarnwick::pow::kernel::lanes
