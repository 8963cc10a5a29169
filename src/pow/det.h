// The determinant proof of work: a header hash seeds a 30 x 30 matrix of 0, 1 and 2, whose
// double-precision determinant is the work value compared with a target.
//
// This is the plain reference implementation. Every step is consensus data; a faster kernel
// must reproduce GenMatrix and DetOfMatrix bit for bit.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/types.h"
#include "pow/header.h"
#include "pow/logsum.h"

namespace tarnwick::pow {

// Rows and columns of the work matrix; it holds kMatrixSize doubles, row-major.
inline constexpr int kMatrixDim = 30;
inline constexpr std::size_t kMatrixSize = kMatrixDim * kMatrixDim;

// Headers below this height seed each row's generator with Seed, the others with
// Seed_BrambleFork.
inline constexpr uint64_t brambleForkHeight = 2979594;

// Fills m (kMatrixSize doubles) with the matrix that hash and height select: row by row, a fresh
// generator source seeded from the running seed, each entry 0.0, 1.0 or 2.0.
void GenMatrix(const common::Hash& hash, uint64_t height, double* m);

// Factors a (kMatrixSize doubles, row-major) in place by LU with partial pivoting: afterwards
// the upper triangle holds U, the part below the diagonal the multipliers, and piv[j] the row
// that was swapped into row j at step j. Rows are swapped only for a non-zero pivot.
void LUFactor(double* a, int piv[kMatrixDim]);

// The determinant of m (kMatrixSize doubles, row-major, left untouched) by LUFactor, the sign of
// the pivots and row swaps, and exp of the summed logarithms of the pivot magnitudes.
double DetOfMatrix(const double* m);

// The work value of hash at height: GenMatrix then DetOfMatrix. matrix, when not null, is
// caller-owned storage of kMatrixSize doubles and is left holding the generated entries.
double Det(const common::Hash& hash, uint64_t height, double* matrix);

// Writes nonce into header's witness, hashes the header and returns that hash with its work
// value. The witness stays set to the nonce. matrix as for Det.
std::pair<common::Hash, double> Check(Header& header, uint64_t nonce, double* matrix);

// The block target of a difficulty: difficulty x 3000000000, capped at 2 x 10^30.
mpz_class MiningTarget(const mpz_class& difficulty);

// True exactly when value >= target, compared as exact numbers (infinities included, -0 equal
// to 0). A NaN value is a broken internal contract: it is reported on stderr and aborts.
bool DetMeets(double value, const mpz_class& target);

// True when the header, with the witness it carries, reaches the target of its own difficulty.
// The header is not changed.
bool VerifyBlock(const Header& header);

}  // namespace tarnwick::pow
