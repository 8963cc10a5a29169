// The batched kernel against the reference Det and Check, bit for bit, on many random and
// crafted hashes over both seedings, and on whole Checks of random headers and nonces. Each of
// these tests runs once per build of the processor family and reports itself skipped where the
// processor does not run that build.
//
// TARNWICK_KERNEL_DIFF_HASHES sets how many hashes the first test compares (default 100000, or
// 10000 in builds without optimisation or with sanitizers). The reference is the slow side, so
// it runs on all processors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pow/det.h"
#include "pow/header.h"
#include "pow/kernel/kernel.h"
#include "pow/kernel/lanes/lanes.h"
#include "test_rng.h"

namespace tarnwick::pow::kernel {
// The builds by name in the tests' listings.
void PrintTo(Batch::Path path, std::ostream* os) { *os << Batch::Name(path); }
}  // namespace tarnwick::pow::kernel

namespace {

using tarnwick::pow::kernel::Batch;
using tarnwick::pow::kernel::JobHasher;

constexpr int K = Batch::kSize;

using kerneltest::TestRng;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
constexpr long kDefaultHashes = 10000;
#else
constexpr long kDefaultHashes = 100000;
#endif

long hashCount() {
  const char* v = std::getenv("TARNWICK_KERNEL_DIFF_HASHES");
  if (v == nullptr || *v == '\0') return kDefaultHashes;
  return std::max(1L, std::strtol(v, nullptr, 10));
}

tarnwick::common::Hash hashOf(const uint64_t w[4]) {
  tarnwick::common::Hash h;
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 8; ++k) h.b[8 * i + k] = static_cast<uint8_t>(w[i] >> (56 - 8 * k));
  }
  return h;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The builds of this processor family.
std::vector<Batch::Path> familyPaths() {
#if defined(__x86_64__)
  return {Batch::Path::Portable, Batch::Path::Avx2, Batch::Path::Avx512};
#elif defined(__aarch64__)
  return {Batch::Path::Portable, Batch::Path::Arm64, Batch::Path::Sve};
#else
  return {Batch::Path::Portable};
#endif
}

// What a build needs that the processor may lack.
const char* needs(Batch::Path path) {
  switch (path) {
    case Batch::Path::Avx2: return "AVX2";
    case Batch::Path::Avx512:
      return "AVX2 and AVX-512 F, DQ, VL, BW and VBMI2, with the ZMM state saved by the system "
             "(XCR0)";
    case Batch::Path::Sve: return "SVE at a 256-bit vector length";
    default: return "nothing";
  }
}

class KernelBuild : public ::testing::TestWithParam<Batch::Path> {
 protected:
  void SetUp() override {
    if (Batch(GetParam()).Runs() != GetParam()) {
      GTEST_SKIP() << "this processor does not run the " << Batch::Name(GetParam())
                   << " build: it needs " << needs(GetParam());
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Builds, KernelBuild, ::testing::ValuesIn(familyPaths()),
                         [](const ::testing::TestParamInfo<Batch::Path>& info) {
                           std::string name = Batch::Name(info.param);
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

// Runs fn(begin, end) over [0, n) split across the processors.
template <class F>
void parallelFor(long n, F fn) {
  const long threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> ts;
  for (long t = 0; t < threads; ++t) {
    ts.emplace_back([=] { fn(n * t / threads, n * (t + 1) / threads); });
  }
  for (std::thread& t : ts) t.join();
}

// Heights on both sides of the fork, and the extremes.
constexpr uint64_t kHeights[] = {0, 2979593, 2979594, 9262262, UINT64_MAX};

// Hash words of batch b: mostly random; some batches are made of the words where a sign, a
// normalisation or a zero seed can go wrong, alone or repeated.
void batchWords(long b, uint64_t (*w)[4]) {
  TestRng rng{static_cast<uint64_t>(b) * 7777 + 1};
  static const uint64_t kCrafted[] = {0, UINT64_MAX, 0x7FFFFFFFFFFFFFFFULL, 0x8000000000000000ULL,
                                      1, 89482311,   0x8000000000000001ULL, 6};
  for (int k = 0; k < K; ++k) {
    for (int i = 0; i < 4; ++i) w[k][i] = rng.next();
    if (b % 8 == 0) {
      // All four words crafted (equal words make the running seed cancel to 0 and back).
      for (int i = 0; i < 4; ++i) w[k][i] = kCrafted[(k + i * (k / 8)) % 8];
    } else if (b % 8 == 1) {
      w[k][k % 4] = kCrafted[k % 8];
    }
  }
}

TEST_P(KernelBuild, DetsMatchReferenceOnRandomAndCraftedHashes) {
  const Batch::Path path = GetParam();
  const long batches = (hashCount() + K - 1) / K;
  // The portable build shares the draws and the LU with the vector ones; a quarter of the
  // batches is plenty for its seeding.
  const long every = path == Batch::Path::Portable ? 4 : 1;
  std::vector<double> want(static_cast<size_t>(batches) * K);
  std::vector<long> bad(static_cast<size_t>(batches), -1);
  parallelFor(batches, [&](long from, long to) {
    Batch batch(path);
    for (long b = from; b < to; ++b) {
      if (b % every != 0) continue;
      uint64_t w[K][4];
      batchWords(b, w);
      const uint64_t height = kHeights[b % 5];
      for (int k = 0; k < K; ++k)
        want[b * K + k] = tarnwick::pow::Det(hashOf(w[k]), height, nullptr);
      double out[K];
      batch.Dets(w, height, out);
      for (int k = 0; k < K && bad[b] < 0; ++k) {
        if (!sameBits(out[k], want[b * K + k])) bad[b] = k;
      }
    }
  });
  long mismatches = 0;
  for (long b = 0; b < batches; ++b) {
    if (bad[b] < 0 || ++mismatches > 5) continue;
    uint64_t w[K][4];
    batchWords(b, w);
    ADD_FAILURE() << "batch " << b << " lane " << bad[b] << " height " << kHeights[b % 5]
                  << ": want " << want[b * K + bad[b]] << " hash " << hashOf(w[bad[b]]).Hex();
  }
  EXPECT_EQ(mismatches, 0) << "batches with a mismatch, of " << batches;
}

// Where the test settings know the processor (an emulated one), TARNWICK_EXPECT_KERNEL names
// the build Batch must choose: a feature test that never says yes would leave a build
// untested while every other test passes.
TEST(KernelDifferential, AutoChoosesTheExpectedBuild) {
  const char* want = std::getenv("TARNWICK_EXPECT_KERNEL");
  if (want == nullptr || *want == '\0') GTEST_SKIP() << "TARNWICK_EXPECT_KERNEL not set";
  EXPECT_STREQ(Batch::Name(Batch().Runs()), want);
}

#if defined(__x86_64__)
// Where the processor runs the AVX-512 build, Auto takes it.
TEST(KernelDifferential, AutoPrefersAvx512WhereItRuns) {
  if (!tarnwick::pow::kernel::lanes::haveAvx512()) {
    GTEST_SKIP() << "this processor does not run the AVX-512 build: it needs "
                 << needs(Batch::Path::Avx512);
  }
  EXPECT_EQ(Batch().Runs(), Batch::Path::Avx512);
}

// The AVX-512 build runs only with every extension it uses and with the registers' state saved
// by the system: XCR0 bits 1 and 2 (SSE, AVX), 5 (mask registers), 6 and 7 (the upper halves of
// ZMM0-15, ZMM16-31).
TEST(KernelDifferential, Avx512NeedsEveryFeatureAndTheSavedState) {
  struct Case {
    bool features, osxsave;
    uint64_t xcr0;
    bool want;
  };
  const Case cases[] = {
      {true, true, 0xE7, true},   {true, true, 0x2E7, true},  // x87 and PKRU make no difference
      {true, true, 0x207, false},                             // YMM only (an AVX2 system)
      {true, true, 0x67, false},  {true, true, 0xA7, false}, {true, true, 0xC7, false},
      {true, true, 0xE3, false},  {true, true, 0xE5, false},  // no AVX or no SSE state
      {true, false, 0xE7, false},                             // no OSXSAVE: XCR0 is not read
      {false, true, 0xE7, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarnwick::pow::kernel::lanes::avx512Enabled(c.features, c.osxsave, c.xcr0), c.want)
        << "features " << c.features << " osxsave " << c.osxsave << " xcr0 0x" << std::hex
        << c.xcr0;
  }
}
#endif

TEST_P(KernelBuild, FullStateFallbackMatchesReference) {
  Batch batch(GetParam());
  batch.ForceFallbackForTest(true);
  for (long b = 0; b < 4; ++b) {
    uint64_t w[K][4];
    batchWords(b + 1, w);
    const uint64_t height = b % 2 == 0 ? 2979593 : 2979594;
    double out[K];
    batch.Dets(w, height, out);
    for (int k = 0; k < K; ++k) {
      EXPECT_TRUE(sameBits(out[k], tarnwick::pow::Det(hashOf(w[k]), height, nullptr)))
          << "batch " << b << " lane " << k;
    }
  }
  EXPECT_EQ(batch.Fallbacks(), 4u * K * 30);
}

// A header with random fields; ExtraData lengths move the witness across hash blocks.
tarnwick::pow::Header randomHeader(TestRng& rng) {
  tarnwick::pow::Header h;
  auto fill = [&rng](tarnwick::common::Hash& x) {
    for (auto& byte : x.b) byte = static_cast<uint8_t>(rng.next());
  };
  fill(h.PreviousBlockHash);
  fill(h.StateHash);
  fill(h.TxHash);
  for (auto& byte : h.Creator.b) byte = static_cast<uint8_t>(rng.next());
  h.Difficulty = tarnwick::pow::MakeBig(mpz_class(std::to_string(rng.next() >> (rng.next() % 64))));
  h.Height = (rng.next() & 1) != 0 ? 2979594 + rng.next() % 10000000 : rng.next() % 2979594;
  h.CreateTimestamp = tarnwick::pow::MakeBig(mpz_class(std::to_string(rng.next() % 4000000000ULL)));
  h.ExtraData.resize(rng.next() % 3 == 0 ? rng.next() % 300 : 0);
  for (uint8_t& byte : h.ExtraData) byte = static_cast<uint8_t>(rng.next());
  h.Consensus = rng.next() % 3;
  return h;
}

TEST_P(KernelBuild, CheckMatchesReferenceOnHeadersAndNonces) {
  TestRng rng{99};
  // Starts where the witness length changes inside a batch, where the nonce wraps to 0, and
  // random ones; each run goes on for a few consecutive batches (the pipelined path) before
  // the next jump. Every third run jumps on the job of the run before it.
  std::vector<uint64_t> starts = {0, 1, 18446744073709551615ULL - 20, 18446744073709551615ULL - 3,
                                  18446744073709551615ULL};
  uint64_t p = 10;
  for (int d = 1; d < 20; ++d, p *= 10) starts.push_back(p - 1 - d % K);
  for (int i = 0; i < 12; ++i) starts.push_back(rng.next());

  struct Run {
    size_t job;
    uint64_t start;
    int batches;
  };
  std::vector<tarnwick::pow::Header> headers;
  std::vector<Run> runs;
  for (uint64_t s : starts) {
    if (runs.size() % 3 != 2) headers.push_back(randomHeader(rng));
    runs.push_back({headers.size() - 1, s, 1 + static_cast<int>(rng.next() % 8)});
  }
  std::vector<std::vector<double>> want(runs.size());
  parallelFor(static_cast<long>(runs.size()), [&](long from, long to) {
    for (long r = from; r < to; ++r) {
      tarnwick::pow::Header copy = headers[runs[r].job];
      for (int i = 0; i < runs[r].batches * K; ++i) {
        want[r].push_back(
            tarnwick::pow::Check(copy, runs[r].start + 1 + static_cast<uint64_t>(i), nullptr)
                .second);
      }
    }
  });
  std::vector<std::unique_ptr<JobHasher>> jobs;
  for (const tarnwick::pow::Header& h : headers) jobs.push_back(std::make_unique<JobHasher>(h));
  Batch batch(GetParam());
  for (size_t r = 0; r < runs.size(); ++r) {
    for (int b = 0; b < runs[r].batches; ++b) {
      double out[K];
      batch.Check(*jobs[runs[r].job], runs[r].start + static_cast<uint64_t>(b) * K, out);
      for (int k = 0; k < K; ++k) {
        EXPECT_TRUE(sameBits(out[k], want[r][b * K + k]))
            << "run " << r << " start " << runs[r].start << " batch " << b << " lane " << k;
      }
    }
  }
}

}  // namespace
