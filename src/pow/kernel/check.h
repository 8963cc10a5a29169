// The start-up check of the kernel's builds: before a build mines, its work values are compared
// bit for bit with those of the reference pow::Check, on every lane, with every piece the
// build uses, in both seeding eras. A build that a processor, a compiler or an erratum gets
// wrong gives way to the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pow/det.h"
#include "pow/kernel/kernel.h"

namespace tarnwick::pow::kernel {

// At each of these heights, one before the seeding fork and one from it on, the check evaluates
// the nonces kCheckStart + 1 to kCheckStart + kCheckNonces of the self-test header in
// Batch::kMaxDepth consecutive Batch::Check calls, as a worker does: the first call seeds with
// every lane count the build keeps in flight (16 rows alone, then 32, and so on up to its
// depth), and the later calls report the batches begun in advance, whose lanes took every
// place of the widest seeding on their way. The witness goes from 19 to 20 digits between the
// first two batches.
inline constexpr uint64_t kCheckHeights[] = {brambleForkHeight - 1, brambleForkHeight};
inline constexpr uint64_t kCheckStart = 9999999999999999983ULL;  // 10^19 - 17
inline constexpr int kCheckNonces = Batch::kMaxDepth * Batch::kSize;

// The reference's work values of the check's nonces, height by height.
struct CheckValues {
  double values[std::size(kCheckHeights)][kCheckNonces];
};

// Computes them with pow::Check: the check's main cost, shared by the builds checked.
CheckValues ReferenceValues();

// The first of the check's nonces (heights in order, then nonces) at which batch gives another
// work value than want, bit for bit; none when every value agrees. batch is Reset afterwards.
std::optional<uint64_t> FirstDisagreement(Batch& batch, const CheckValues& want);

// A build that disagreed, and its first nonce that did.
struct Disagreement {
  Batch::Path path;
  uint64_t nonce;
};

// The outcome of the check: the build to mine with, none when every candidate disagreed, and
// the candidates that disagreed before it, in order.
struct KernelChoice {
  std::optional<Batch::Path> path;
  std::vector<Disagreement> disagreed;
};

// Makes the batch that stands for a build in the check.
using BatchMaker = std::function<std::unique_ptr<Batch>(Batch::Path)>;

// Checks the candidates in order, each through a batch from make, and takes the first that
// agrees with the reference.
KernelChoice ChooseKernel(std::span<const Batch::Path> candidates, const BatchMaker& make);

// ChooseKernel over the builds of Batch::Preference() that this processor runs, each through
// Batch(path).
KernelChoice ChooseKernel();

// One line for each build that disagreed, "the AVX2 kernel disagrees with the reference at
// nonce N: mining with the portable kernel", ending in "no kernel left to mine with" when no
// candidate agreed. Kernels are named by Batch::Name.
std::vector<std::string> DisagreementLines(const KernelChoice& choice);

}  // namespace tarnwick::pow::kernel
