/*
 * Picks the kernel build to mine with by running candidates over fixed nonces and comparing their
 * work values with the reference's. The reference values are computed once, then candidates are
 * tried in order until one agrees. Both sides take their headers from checkHeader, so they hash
 * the same input.
 */
#include "pow/kernel/check.h"

#include <cstring>

#include "pow/header.h"
#include "pow/selftest.h"

namespace tarnwick::pow::kernel {

namespace {

// The self-test's real header at the given height. Its text is compiled in and the self-test,
// run first, has read it; a default header would serve the check as well.
Header checkHeader(uint64_t height) {
  errors::Result<Header> parsed = ParseHeader(SelfTestHeader());
  Header h = parsed.ok() ? parsed.value() : Header{};
  h.Height = height;
  return h;
}

// Unlike ==, this tells 0.0 from -0.0 and accepts a NaN that matches bit for bit.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

CheckValues ReferenceValues() {
  CheckValues ref;
  for (size_t h = 0; h < std::size(kCheckHeights); ++h) {
    Header header = checkHeader(kCheckHeights[h]);
    for (int k = 0; k < kCheckNonces; ++k) {
      // The + 1 matches Batch::Check, whose out[k] belongs to nonce start + 1 + k.
      ref.values[h][k] = Check(header, kCheckStart + 1 + static_cast<uint64_t>(k), nullptr).second;
    }
  }
  return ref;
}

std::optional<uint64_t> FirstDisagreement(Batch& batch, const CheckValues& want) {
  std::optional<uint64_t> first;
  for (size_t h = 0; h < std::size(kCheckHeights) && !first; ++h) {
    const JobHasher job(checkHeader(kCheckHeights[h]));
    batch.Reset();
    for (int b = 0; b < kCheckNonces / Batch::kSize && !first; ++b) {
      // Starts must rise by exactly kSize, or the batch drops what it began in advance and the
      // pipelined path goes unchecked. With 16 lanes, b = 1 starts at 10^19 - 1, so its first
      // nonce is 10^19.
      const uint64_t start = kCheckStart + static_cast<uint64_t>(b * Batch::kSize);
      double out[Batch::kSize];
      batch.Check(job, start, out);
      for (int k = 0; k < Batch::kSize; ++k) {
        if (!sameBits(out[k], want.values[h][b * Batch::kSize + k])) {
          first = start + 1 + static_cast<uint64_t>(k);
          // Leaves only the lane loop; the !first conditions end the outer two.
          break;
        }
      }
    }
  }
  // An early exit can leave begun batches pending.
  batch.Reset();
  return first;
}

KernelChoice ChooseKernel(std::span<const Batch::Path> candidates, const BatchMaker& make) {
  KernelChoice choice;
  // Spares the costly reference values when there is nothing to compare.
  if (candidates.empty()) return choice;
  const CheckValues want = ReferenceValues();
  for (Batch::Path path : candidates) {
    std::unique_ptr<Batch> batch = make(path);
    if (std::optional<uint64_t> bad = FirstDisagreement(*batch, want)) {
      choice.disagreed.push_back({path, *bad});
      continue;
    }
    // Reached only on full agreement, so path stays empty when every candidate fails.
    choice.path = path;
    break;
  }
  return choice;
}

KernelChoice ChooseKernel() {
  std::vector<Batch::Path> runnable;
  for (Batch::Path path : Batch::Preference()) {
    if (Batch::Runnable(path)) runnable.push_back(path);
  }
  return ChooseKernel(runnable, [](Batch::Path path) { return std::make_unique<Batch>(path); });
}

std::vector<std::string> DisagreementLines(const KernelChoice& choice) {
  const std::string then =
      choice.path ? std::string("mining with the ") + Batch::Name(*choice.path) + " kernel"
                  : std::string("no kernel left to mine with");
  std::vector<std::string> lines;
  for (const Disagreement& d : choice.disagreed) {
    lines.push_back(std::string("the ") + Batch::Name(d.path) +
                    " kernel disagrees with the reference at nonce " + std::to_string(d.nonce) +
                    ": " + then);
  }
  return lines;
}

}  // namespace tarnwick::pow::kernel
