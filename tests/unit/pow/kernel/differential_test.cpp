// The batched kernel against the reference Det and Check, bit for bit, on many random and
// crafted hashes over both seedings, and on whole Checks of random headers and nonces.
//
// TARNWICK_KERNEL_DIFF_HASHES sets how many hashes the first test compares (default 100000, or
// 10000 in builds without optimisation or with sanitizers). The reference is the slow side, so
// it runs on all processors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pow/det.h"
#include "pow/header.h"
#include "pow/kernel/kernel.h"
#include "test_rng.h"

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

// The portable build and every other build this processor runs.
std::vector<Batch::Path> runnablePaths() {
  std::vector<Batch::Path> paths = {Batch::Path::Portable};
  for (Batch::Path p : {Batch::Path::Avx2, Batch::Path::Arm64, Batch::Path::Sve}) {
    if (Batch(p).Runs() == p) paths.push_back(p);
  }
  return paths;
}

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
  static const uint64_t crafted[] = {0, UINT64_MAX, 0x7FFFFFFFFFFFFFFFULL, 0x8000000000000000ULL,
                                     1, 89482311,   0x8000000000000001ULL, 6};
  for (int k = 0; k < K; ++k) {
    for (int i = 0; i < 4; ++i) w[k][i] = rng.next();
    if (b % 8 == 0) {
      // All four words crafted (equal words make the running seed cancel to 0 and back).
      for (int i = 0; i < 4; ++i) w[k][i] = crafted[(k + i * (k / 8)) % 8];
    } else if (b % 8 == 1) {
      w[k][k % 4] = crafted[k % 8];
    }
  }
}

TEST(KernelDifferential, DetsMatchReferenceOnRandomAndCraftedHashes) {
  const long batches = (hashCount() + K - 1) / K;
  std::vector<double> want(static_cast<size_t>(batches) * K);
  parallelFor(batches, [&](long from, long to) {
    for (long b = from; b < to; ++b) {
      uint64_t w[K][4];
      batchWords(b, w);
      const uint64_t height = kHeights[b % 5];
      for (int k = 0; k < K; ++k)
        want[b * K + k] = tarnwick::pow::Det(hashOf(w[k]), height, nullptr);
    }
  });
  // The portable build shares the draws and the LU with the vector one; a quarter of the
  // batches is plenty for its seeding.
  struct PathRun {
    Batch::Path path;
    long every;
  };
  std::vector<PathRun> paths;
  for (Batch::Path p : runnablePaths()) paths.push_back({p, p == Batch::Path::Portable ? 4 : 1});
  for (const PathRun& pr : paths) {
    std::vector<long> bad(static_cast<size_t>(batches), -1);
    parallelFor(batches, [&](long from, long to) {
      Batch batch(pr.path);
      for (long b = from; b < to; ++b) {
        if (b % pr.every != 0) continue;
        uint64_t w[K][4];
        batchWords(b, w);
        double out[K];
        batch.Dets(w, kHeights[b % 5], out);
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
      ADD_FAILURE() << Batch::Name(pr.path) << " batch " << b << " lane " << bad[b] << " height "
                    << kHeights[b % 5] << ": want " << want[b * K + bad[b]] << " hash "
                    << hashOf(w[bad[b]]).Hex();
    }
    EXPECT_EQ(mismatches, 0) << "batches with a mismatch, of " << batches;
  }
}

// Where the test settings know the processor (an emulated one), TARNWICK_EXPECT_KERNEL names
// the build Batch must choose: a feature test that never says yes would leave a build
// untested while every other test passes.
TEST(KernelDifferential, AutoChoosesTheExpectedBuild) {
  const char* want = std::getenv("TARNWICK_EXPECT_KERNEL");
  if (want == nullptr || *want == '\0') GTEST_SKIP() << "TARNWICK_EXPECT_KERNEL not set";
  EXPECT_STREQ(Batch::Name(Batch().Runs()), want);
}

TEST(KernelDifferential, FullStateFallbackMatchesReference) {
  for (Batch::Path path : runnablePaths()) {
    Batch batch(path);
    batch.ForceFallbackForTest(true);
    for (long b = 0; b < 4; ++b) {
      uint64_t w[K][4];
      batchWords(b + 1, w);
      const uint64_t height = b % 2 == 0 ? 2979593 : 2979594;
      double out[K];
      batch.Dets(w, height, out);
      for (int k = 0; k < K; ++k) {
        EXPECT_TRUE(sameBits(out[k], tarnwick::pow::Det(hashOf(w[k]), height, nullptr)))
            << Batch::Name(path) << " batch " << b << " lane " << k;
      }
    }
    EXPECT_EQ(batch.Fallbacks(), 4u * K * 30);
  }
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

TEST(KernelDifferential, CheckMatchesReferenceOnHeadersAndNonces) {
  TestRng rng{99};
  // Starts where the witness length changes inside a batch, where the nonce wraps to 0, and
  // random ones; each run goes on for a few consecutive batches (the pipelined path) before
  // the next jump.
  std::vector<uint64_t> starts = {0, 1, 18446744073709551615ULL - 20, 18446744073709551615ULL - 3,
                                  18446744073709551615ULL};
  uint64_t p = 10;
  for (int d = 1; d < 20; ++d, p *= 10) starts.push_back(p - 1 - d % K);
  for (int i = 0; i < 12; ++i) starts.push_back(rng.next());

  struct Run {
    tarnwick::pow::Header h;
    uint64_t start;
    int batches;
  };
  std::vector<Run> runs;
  for (uint64_t s : starts)
    runs.push_back({randomHeader(rng), s, 1 + static_cast<int>(rng.next() % 4)});
  std::vector<std::vector<double>> want(runs.size());
  parallelFor(static_cast<long>(runs.size()), [&](long from, long to) {
    for (long r = from; r < to; ++r) {
      tarnwick::pow::Header copy = runs[r].h;
      for (int i = 0; i < runs[r].batches * K; ++i) {
        want[r].push_back(
            tarnwick::pow::Check(copy, runs[r].start + 1 + static_cast<uint64_t>(i), nullptr)
                .second);
      }
    }
  });
  for (Batch::Path path : runnablePaths()) {
    Batch batch(path);
    for (size_t r = 0; r < runs.size(); ++r) {
      JobHasher job(runs[r].h);
      for (int b = 0; b < runs[r].batches; ++b) {
        double out[K];
        batch.Check(job, runs[r].start + static_cast<uint64_t>(b) * K, out);
        for (int k = 0; k < K; ++k) {
          EXPECT_TRUE(sameBits(out[k], want[r][b * K + k]))
              << Batch::Name(path) << " run " << r << " start " << runs[r].start << " batch " << b
              << " lane " << k;
        }
      }
    }
  }
}

}  // namespace
