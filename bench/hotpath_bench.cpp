// Micro-benchmarks of the hot path: the reference Check and the batched kernel side by side,
// and their pieces (seeding, draws, LU with logarithms, RLP and Keccak); and the job's road in:
// the scan of a reply body for the end of its first value, and the reading of the pool's job and
// reply lines.
//
// Besides the Google Benchmark runs, `tarnwick_bench rate ref|kernel SECONDS THREADS [BUILD]`
// mines the benchmark job for SECONDS on THREADS threads with the reference Check or the
// kernel (the build the processor's features choose, or BUILD: a name of Batch::Name, in any
// letter case, such as AVX2 or portable) and prints
// "rate: <which> threads=T hashes=H -> X H/s total, Y H/s per thread"
// (scripts/bench-compare.sh uses it). `rate machine SECONDS THREADS` runs, in place of mining,
// a loop that keeps the vector and scalar multipliers busy the way the seeding does, and counts
// its rounds as "hashes": how that loop scales from one thread to all of them is the machine's
// own limit for the kernel's kind of work (clock, power, processors shared with other guests).
#include <benchmark/benchmark.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "consensus/korurand/korurand.h"
#include "json/scan.h"
#include "pow/det.h"
#include "pow/header.h"
#include "pow/kernel/check.h"
#include "pow/kernel/kernel.h"
#include "pow/kernel/lanes/lanes.h"
#include "pow/selftest.h"
#include "records/records.h"
#include "support/header_hasher.h"

namespace {

using tarnwick::pow::kernel::Batch;
using tarnwick::pow::kernel::JobHasher;
using tarnwick::pow::kernel::lanes::kLanes;

// The header the program's -bench mines: height above the fork, so the second seeding.
tarnwick::pow::Header benchHeader() {
  tarnwick::pow::Header h;
  h.Difficulty = tarnwick::pow::MakeBig(mpz_class(2854297));
  h.Height = 9262262;
  h.CreateTimestamp = tarnwick::pow::MakeBig(mpz_class(1791018543));
  return h;
}

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void BM_CheckReference(benchmark::State& st) {
  tarnwick::pow::Header h = benchHeader();
  std::vector<double> m(tarnwick::pow::kMatrixSize);
  uint64_t nonce = 1234567890123ULL;
  for (auto _ : st) benchmark::DoNotOptimize(tarnwick::pow::Check(h, ++nonce, m.data()).second);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CheckReference)->Unit(benchmark::kMicrosecond);

// Arg: the build (Batch::Path), skipped where the processor does not run it.
void BM_CheckKernel(benchmark::State& st) {
  JobHasher job(benchHeader());
  const auto path = static_cast<Batch::Path>(st.range(0));
  Batch b(path);
  if (b.Runs() != path) {
    st.SkipWithError((std::string("no ") + Batch::Name(path)).c_str());
    return;
  }
  double out[Batch::kSize];
  uint64_t nonce = 1234567890123ULL;
  for (auto _ : st) {
    b.Check(job, nonce, out);
    nonce += Batch::kSize;
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations() * Batch::kSize);
}
BENCHMARK(BM_CheckKernel)
    ->ArgName("path")
    ->Arg(static_cast<int>(Batch::Path::Portable))
#if defined(__x86_64__)
    ->Arg(static_cast<int>(Batch::Path::Avx2))
    ->Arg(static_cast<int>(Batch::Path::Avx512))
#elif defined(__aarch64__)
    ->Arg(static_cast<int>(Batch::Path::Arm64))
    ->Arg(static_cast<int>(Batch::Path::Sve))
#endif
    ->Unit(benchmark::kMicrosecond);

// The start-up check: the whole of it as the program runs it (the reference values, then the
// builds in order up to the first that agrees), and one build's part of it (Arg: the build,
// skipped where the processor does not run it).
void BM_ChooseKernel(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(tarnwick::pow::kernel::ChooseKernel());
}
BENCHMARK(BM_ChooseKernel)->Unit(benchmark::kMillisecond);

void BM_KernelCheckBuild(benchmark::State& st) {
  const auto path = static_cast<Batch::Path>(st.range(0));
  if (!Batch::Runnable(path)) {
    st.SkipWithError((std::string("no ") + Batch::Name(path)).c_str());
    return;
  }
  const tarnwick::pow::kernel::CheckValues want = tarnwick::pow::kernel::ReferenceValues();
  for (auto _ : st) {
    Batch b(path);
    benchmark::DoNotOptimize(tarnwick::pow::kernel::FirstDisagreement(b, want));
  }
}
BENCHMARK(BM_KernelCheckBuild)
    ->ArgName("path")
    ->Arg(static_cast<int>(Batch::Path::Portable))
#if defined(__x86_64__)
    ->Arg(static_cast<int>(Batch::Path::Avx2))
#elif defined(__aarch64__)
    ->Arg(static_cast<int>(Batch::Path::Arm64))
    ->Arg(static_cast<int>(Batch::Path::Sve))
#endif
    ->Unit(benchmark::kMillisecond);

// Seeding: rows seeded per second (items), reference source against the lock-step builds.
void BM_SeedReference(benchmark::State& st) {
  tarnwick::korurand::rngSource src;
  int64_t seed = 987654321;
  for (auto _ : st) {
    src.Seed_BrambleFork(++seed);
    benchmark::DoNotOptimize(src.vec[606]);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SeedReference)->Unit(benchmark::kMicrosecond);

// A dependent chain of 64-bit adds, one per cycle: the adds per second (items) are the clock
// of the processor the benchmark runs on, at that time.
uint64_t addChain(uint64_t n) {
  uint64_t x = 0;
  for (uint64_t i = 0; i < n; ++i) {
#if defined(__x86_64__)
    __asm__ volatile(
        "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
        "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
        : "+r"(x));
#elif defined(__aarch64__)
    __asm__ volatile(
        "add %0, %0, #1\n\tadd %0, %0, #1\n\tadd %0, %0, #1\n\tadd %0, %0, #1\n\t"
        "add %0, %0, #1\n\tadd %0, %0, #1\n\tadd %0, %0, #1\n\tadd %0, %0, #1"
        : "+r"(x));
#else
    x += 8;
    benchmark::DoNotOptimize(x);
#endif
  }
  return x;
}

void BM_ClockAddChain(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(addChain(1 << 20));
  st.SetItemsProcessed(st.iterations() * 8 * (1 << 20));
}
BENCHMARK(BM_ClockAddChain)->Unit(benchmark::kMillisecond);

// The clock as the add chain gives it, measured once per process (about 0.1 s).
double clockHz() {
  static const double kHz = [] {
    const auto t0 = std::chrono::steady_clock::now();
    addChain(uint64_t{1} << 26);
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return 8.0 * static_cast<double>(uint64_t{1} << 26) / d.count();
  }();
  return kHz;
}

constexpr int kStepsPerRow = 1851;

// Rows seeded per second (items: lanes seeded) of one build over lanes lanes, and the cycles
// per lane-step (cycles_per_lane_step: the time at the add chain's clock).
void seedBench(benchmark::State& st, tarnwick::pow::kernel::lanes::SeedRowsFn fn, int lanes) {
  std::vector<int64_t> seeds(static_cast<size_t>(lanes));
  for (int l = 0; l < lanes; ++l)
    seeds[l] = static_cast<int64_t>(mix(static_cast<uint64_t>(l) + 1));
  std::vector<uint64_t> words(tarnwick::pow::kernel::lanes::kRowWords * lanes);
  clockHz();  // measured before the timed loop
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : st) {
    fn(seeds.data(), true, words.data());
    seeds[0] += 1;
    benchmark::DoNotOptimize(words.data());
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  st.SetItemsProcessed(st.iterations() * lanes);
  st.counters["cycles_per_lane_step"] =
      took.count() * clockHz() / (static_cast<double>(st.iterations()) * lanes * kStepsPerRow);
}

void BM_SeedLanes(benchmark::State& st) {
  const int nvec = static_cast<int>(st.range(0));
  const int nscalar = static_cast<int>(st.range(1));
  tarnwick::pow::kernel::lanes::SeedRowsFn fn = nullptr;
  int lanes = kLanes;
  if (nvec < 0) {
    fn = &tarnwick::pow::kernel::lanes::seedRowsPortable;
  } else {
#if defined(__x86_64__)
    if (tarnwick::pow::kernel::lanes::haveAvx2())
      fn = tarnwick::pow::kernel::lanes::seedRowsAvx2Mix(nvec, nscalar);
#endif
    lanes = 4 * nvec + nscalar;
  }
  if (fn == nullptr) {
    st.SkipWithError("not built or no AVX2");
    return;
  }
  seedBench(st, fn, lanes);
}

// -1: the portable build (16 lanes); else vector registers and scalar chains.
BENCHMARK(BM_SeedLanes)
    ->ArgNames({"vec", "scalar"})
    ->Args({-1, 0})
#if defined(__x86_64__)
    ->Args({4, 0})
    ->Args({3, 4})
    ->Args({2, 8})
    ->Args({6, 0})
    ->Args({5, 4})
    ->Args({4, 8})
    ->Args({8, 0})
    ->Args({6, 8})
    ->Args({7, 4})
    ->Args({5, 12})
#endif
    ->Unit(benchmark::kMicrosecond);

#if defined(__x86_64__)
// The AVX-512 build: registers of eight lanes beside scalar chains, the step's correction a
// select by the sign (mask 0) or a masked add (mask 1) (args: registers, chains, mask).
void BM_SeedLanesAvx512(benchmark::State& st) {
  const int nvec = static_cast<int>(st.range(0));
  const int nscalar = static_cast<int>(st.range(1));
  tarnwick::pow::kernel::lanes::SeedRowsFn fn = nullptr;
  if (tarnwick::pow::kernel::lanes::haveAvx512())
    fn = tarnwick::pow::kernel::lanes::seedRowsAvx512Mix(nvec, nscalar, st.range(2) != 0);
  if (fn == nullptr) {
    st.SkipWithError("not built or no AVX-512");
    return;
  }
  seedBench(st, fn, 8 * nvec + nscalar);
}
BENCHMARK(BM_SeedLanesAvx512)
    ->ArgNames({"vec", "scalar", "mask"})
    ->Args({2, 0, 0})
    ->Args({1, 8, 0})
    ->Args({4, 0, 0})
    ->Args({4, 0, 1})
    ->Args({3, 8, 0})
    ->Args({6, 0, 0})
    ->Args({6, 0, 1})
    ->Args({5, 8, 0})
    ->Args({8, 0, 0})
    ->Args({8, 0, 1})
    ->Args({7, 8, 0})
    ->Args({10, 0, 0})
    ->Args({10, 0, 1})
    ->Args({9, 8, 0})
    ->Args({9, 8, 1})
    ->Args({8, 16, 1})
    ->Args({12, 0, 1})
    ->Args({11, 8, 1})
    ->Unit(benchmark::kMicrosecond);
#endif

#if defined(__aarch64__)
// The arm64 builds: NEON registers of two lanes beside scalar chains, and SVE registers of
// four lanes beside scalar chains (args: registers, chains).
void BM_SeedLanesArm64(benchmark::State& st) {
  const int nvec = static_cast<int>(st.range(0));
  const int nscalar = static_cast<int>(st.range(1));
  tarnwick::pow::kernel::lanes::SeedRowsFn fn =
      tarnwick::pow::kernel::lanes::seedRowsArm64Mix(nvec, nscalar);
  if (fn == nullptr) {
    st.SkipWithError("not built");
    return;
  }
  seedBench(st, fn, 2 * nvec + nscalar);
}
BENCHMARK(BM_SeedLanesArm64)
    ->ArgNames({"vec", "scalar"})
    ->Args({8, 0})
    ->Args({0, 16})
    ->Args({2, 12})
    ->Args({4, 8})
    ->Args({6, 4})
    ->Args({4, 16})
    ->Unit(benchmark::kMicrosecond);

void BM_SeedLanesSve(benchmark::State& st) {
  const int nvec = static_cast<int>(st.range(0));
  const int nscalar = static_cast<int>(st.range(1));
  tarnwick::pow::kernel::lanes::SeedRowsFn fn = nullptr;
  if (tarnwick::pow::kernel::lanes::haveSve256())
    fn = tarnwick::pow::kernel::lanes::seedRowsSveMix(nvec, nscalar);
  if (fn == nullptr) {
    st.SkipWithError("not built or no 256-bit SVE");
    return;
  }
  seedBench(st, fn, 4 * nvec + nscalar);
}
BENCHMARK(BM_SeedLanesSve)
    ->ArgNames({"vec", "scalar"})
    ->Args({4, 0})
    ->Args({3, 4})
    ->Args({2, 8})
    ->Args({8, 0})
    ->Args({7, 4})
    ->Args({6, 8})
    ->Args({4, 16})
    ->Unit(benchmark::kMicrosecond);
#endif

// Draws of one row (items: rows): the reference Int63n pairs against the kept-word draws.
void BM_DrawsReference(benchmark::State& st) {
  tarnwick::korurand::rngSource seeded;
  seeded.Seed_BrambleFork(42);
  double row[30];
  for (auto _ : st) {
    tarnwick::korurand::rngSource src = seeded;
    tarnwick::korurand::RandObj rnd = tarnwick::korurand::NewRandObj(&src);
    for (int c = 0; c < 30; ++c) {
      benchmark::DoNotOptimize(rnd.Int63n(INT64_MAX));
      row[c] = static_cast<double>(rnd.Int63n(3));
    }
    benchmark::DoNotOptimize(row);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DrawsReference);

// Four rows at once (items: rows), the way the batch draws them: the portable build or AVX2.
void BM_DrawsKernel(benchmark::State& st) {
  tarnwick::pow::kernel::lanes::Rows4Fn fn = &tarnwick::pow::kernel::lanes::rows4Portable;
  if (st.range(0) != 0) {
#if defined(__x86_64__)
    if (tarnwick::pow::kernel::lanes::haveAvx2()) fn = &tarnwick::pow::kernel::lanes::rows4Avx2;
#endif
    if (fn == &tarnwick::pow::kernel::lanes::rows4Portable) {
      st.SkipWithError("no AVX2");
      return;
    }
  }
  uint64_t words[tarnwick::pow::kernel::lanes::kRowWords * 4];
  for (int q = 0; q < 4; ++q) {
    tarnwick::korurand::rngSource seeded;
    seeded.Seed_BrambleFork(42 + q);
    for (int j = 0; j < tarnwick::pow::kernel::lanes::kRowWords; ++j) {
      words[j * 4 + q] = static_cast<uint64_t>(seeded.vec[j < 60 ? 274 + j : 547 + j - 60]);
    }
  }
  double rows[30 * 4];
  int64_t seeds[4];
  for (auto _ : st) {
    benchmark::DoNotOptimize(fn(words, 4, rows, seeds));
    benchmark::DoNotOptimize(rows);
  }
  st.SetItemsProcessed(st.iterations() * 4);
}
BENCHMARK(BM_DrawsKernel)->ArgName("avx2")->Arg(0)->Arg(1);

// LU, sign, logarithms and exp (items: matrices).
std::vector<double> randomMatrices(int count) {
  std::vector<double> m(static_cast<size_t>(count) * 900);
  uint64_t z = 5;
  for (double& e : m) e = static_cast<double>(mix(++z) % 3);
  return m;
}

void BM_LUReference(benchmark::State& st) {
  const std::vector<double> m = randomMatrices(4);
  int k = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(tarnwick::pow::DetOfMatrix(m.data() + 900 * (k++ & 3)));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_LUReference)->Unit(benchmark::kMicrosecond);

void BM_LUKernel(benchmark::State& st) {
  tarnwick::pow::kernel::lanes::Det4Fn fn = &tarnwick::pow::kernel::lanes::det4Portable;
  if (st.range(0) != 0) {
#if defined(__x86_64__)
    if (tarnwick::pow::kernel::lanes::haveAvx2()) fn = &tarnwick::pow::kernel::lanes::det4Avx2;
#endif
    if (fn == &tarnwick::pow::kernel::lanes::det4Portable) {
      st.SkipWithError("no AVX2");
      return;
    }
  }
  const std::vector<double> m = randomMatrices(4);
  std::vector<double> inter(900 * 4), a(900 * 4);
  for (int l = 0; l < 4; ++l) {
    for (int e = 0; e < 900; ++e) inter[e * 4 + l] = m[900 * l + e];
  }
  double out[4];
  for (auto _ : st) {
    std::memcpy(a.data(), inter.data(), a.size() * sizeof(double));
    fn(a.data(), out);
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations() * 4);
}
BENCHMARK(BM_LUKernel)->ArgName("avx2")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// RLP and Keccak-256 of the header for one nonce: the record's own method, the per-job hasher
// of the records, and the kernel's hasher with the leading block cached.
void BM_HashHeader(benchmark::State& st) {
  tarnwick::pow::Header h = benchHeader();
  uint64_t nonce = 1234567890123ULL;
  for (auto _ : st) benchmark::DoNotOptimize(h.HashWithNonce(++nonce));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_HashHeader);

void BM_HashHeaderHasher(benchmark::State& st) {
  tarnwick::pow::HeaderHasher hh(benchHeader());
  uint64_t nonce = 1234567890123ULL;
  uint8_t out[32];
  for (auto _ : st) {
    hh.hashWithNonce(++nonce, out);
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_HashHeaderHasher);

void BM_HashJobHasher(benchmark::State& st) {
  JobHasher jh(benchHeader());
  uint64_t nonce = 1234567890123ULL;
  uint64_t w[4];
  for (auto _ : st) {
    jh.Words(++nonce, w);
    benchmark::DoNotOptimize(w);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_HashJobHasher);

// The scan of an HTTP work reply for the end of its first JSON value, in the chunks libcurl
// hands over (16 KiB at most): a job with the self-test's header, and one whose header carries
// a byte string of Arg KiB (the long jobs a pool may send), each followed by white space.
std::string jobBody(size_t extraKiB) {
  std::string header(tarnwick::pow::SelfTestHeader());
  if (extraKiB > 0) {
    header.insert(header.size() - 1,
                  ", \"Padding\": \"" + std::string(extraKiB * 1024, 'A') + "\\\"x\\\\\"");
  }
  return R"({"job_id": "bench", "header": )" + header +
         R"(, "share_target": "12345678901234567890", "block_target": "98765432109876543210"}   )";
}

void BM_ScanJobBody(benchmark::State& st) {
  const std::string body = jobBody(static_cast<size_t>(st.range(0)));
  constexpr size_t kChunk = 16 * 1024;
  for (auto _ : st) {
    tarnwick::json::Scanner scan;
    size_t at = 0;
    while (at < body.size()) {
      const size_t n = std::min(kChunk, body.size() - at);
      const size_t used = scan.feed(std::string_view(body).substr(at, n));
      at += n;
      if (used < n) break;
    }
    if (scan.state() != tarnwick::json::Scanner::State::Complete) {
      st.SkipWithError("the body's value did not end");
      break;
    }
    benchmark::DoNotOptimize(scan.end());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * body.size()));
}
BENCHMARK(BM_ScanJobBody)->ArgName("kib")->Arg(0)->Arg(1024);

// Reading the pool's lines, once per job and once per share reply: a job notification with the
// real header, and a share reply.
void BM_ReadJobLine(benchmark::State& st) {
  const std::string line =
      R"({"jsonrpc":"2.0","method":"job","params":{"job_id":"9262262-17","height":9262262,)"
      R"("header":)" +
      std::string(tarnwick::pow::SelfTestHeader()) +
      R"(,"share_target":"1000000000000000000000000000000000000000000000000000000000000000000",)"
      R"("block_target":"2000000000000000000000000000000000000000000000000000000000000000000",)"
      R"("share_diff":3000}})";
  for (auto _ : st) {
    auto m = tarnwick::records::ReadMessage(line);
    if (!m.ok() || !m.value().Params.ok() || m.value().Params.value().HeaderError) {
      st.SkipWithError("the job line did not read");
      return;
    }
    benchmark::DoNotOptimize(m);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_ReadJobLine);

void BM_ReadShareReply(benchmark::State& st) {
  const std::string line =
      R"({"id":7,"jsonrpc":"2.0","result":{"accepted":true,"block":false,"status":"OK"},)"
      R"("error":null})";
  for (auto _ : st) {
    auto m = tarnwick::records::ReadMessage(line);
    if (!m.ok() || !m.value().Share.ok()) {
      st.SkipWithError("the reply did not read");
      return;
    }
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ReadShareReply);

#if defined(__x86_64__)
// Rounds of independent multiplies: six AVX2 registers, with the dword multiplies the seeding
// step uses, beside four scalar chains. Returns a value so that nothing is optimised away.
__attribute__((target("avx2"))) uint64_t multiplyRoundsAvx2(uint64_t rounds, uint64_t seed) {
  __m256i v[6];
  for (int r = 0; r < 6; ++r)
    v[r] = _mm256_set1_epi64x(static_cast<int64_t>(seed + static_cast<uint64_t>(r)));
  const __m256i m = _mm256_set1_epi64x(0x9E3779B9);
  uint64_t s[4] = {seed, seed + 1, seed + 2, seed + 3};
  for (uint64_t i = 0; i < rounds; ++i) {
    for (__m256i& x : v) x = _mm256_add_epi64(_mm256_mul_epu32(x, m), _mm256_mullo_epi32(x, m));
    for (uint64_t& x : s) x = x * 0x9E3779B97F4A7C15ULL + 1;
  }
  uint64_t out = s[0] ^ s[1] ^ s[2] ^ s[3];
  for (const __m256i& x : v) out ^= static_cast<uint64_t>(_mm256_extract_epi64(x, 0));
  return out;
}
#endif

uint64_t multiplyRoundsScalar(uint64_t rounds, uint64_t seed) {
  uint64_t s[8];
  for (int l = 0; l < 8; ++l) s[l] = seed + static_cast<uint64_t>(l);
  for (uint64_t i = 0; i < rounds; ++i) {
    for (uint64_t& x : s) x = x * 0x9E3779B97F4A7C15ULL + 1;
  }
  uint64_t out = 0;
  for (uint64_t x : s) out ^= x;
  return out;
}

enum class RateOf { Ref, Kernel, Machine };

// The build named name (Batch::Name, any letter case) if the processor runs it.
bool pathNamed(const char* name, Batch::Path* path) {
  auto lower = [](std::string t) {
    std::transform(t.begin(), t.end(), t.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return t;
  };
  for (Batch::Path p : {Batch::Path::Portable, Batch::Path::Avx2, Batch::Path::Avx512,
                        Batch::Path::Arm64, Batch::Path::Sve}) {
    if (lower(Batch::Name(p)) == lower(name) && Batch(p).Runs() == p) {
      *path = p;
      return true;
    }
  }
  return false;
}

// The rate mode: T threads mine consecutive nonces from spread-out starts for S seconds, the
// kernel with the given build.
int rateMode(RateOf what, int64_t seconds, int threads, Batch::Path path) {
  const bool kernel = what == RateOf::Kernel;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> ts;
  const tarnwick::pow::Header hdr = benchHeader();
  const JobHasher job(hdr);  // one for all threads, as the program's workers share theirs
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      uint64_t nonce = mix(static_cast<uint64_t>(t) + 99);
      if (what == RateOf::Machine) {
        constexpr uint64_t kRounds = 1 << 16;
#if defined(__x86_64__)
        const bool avx2 = tarnwick::pow::kernel::lanes::haveAvx2();
#endif
        while (!stop.load(std::memory_order_relaxed)) {
#if defined(__x86_64__)
          benchmark::DoNotOptimize(avx2 ? multiplyRoundsAvx2(kRounds, nonce)
                                        : multiplyRoundsScalar(kRounds, nonce));
#else
          benchmark::DoNotOptimize(multiplyRoundsScalar(kRounds, nonce));
#endif
          total.fetch_add(1, std::memory_order_relaxed);
        }
      } else if (kernel) {
        Batch b(path);
        double out[Batch::kSize];
        while (!stop.load(std::memory_order_relaxed)) {
          b.Check(job, nonce, out);
          benchmark::DoNotOptimize(out);
          nonce += Batch::kSize;
          total.fetch_add(Batch::kSize, std::memory_order_relaxed);
        }
      } else {
        tarnwick::pow::Header own = hdr;
        std::vector<double> m(tarnwick::pow::kMatrixSize);
        while (!stop.load(std::memory_order_relaxed)) {
          benchmark::DoNotOptimize(tarnwick::pow::Check(own, ++nonce, m.data()).second);
          // Counted as evaluated, as the program counts.
          total.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const uint64_t h = total.load();
  stop.store(true);
  for (std::thread& t : ts) t.join();
  const double rate = static_cast<double>(h) / static_cast<double>(seconds);
  const std::string which = what == RateOf::Machine ? "machine"
                            : kernel ? std::string("kernel ") + Batch::Name(Batch(path).Runs())
                                     : "ref";
  std::printf("rate: %s threads=%d hashes=%" PRIu64 " -> %.0f H/s total, %.0f H/s per thread\n",
              which.c_str(), threads, h, rate, rate / threads);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "rate") == 0) {
    const std::string which = argc == 5 || argc == 6 ? argv[2] : "";
    if ((which != "ref" && which != "kernel" && which != "machine") ||
        (argc == 6 && which != "kernel")) {
      std::fprintf(stderr,
                   "usage: %s rate ref|kernel|machine SECONDS THREADS, or rate kernel "
                   "SECONDS THREADS BUILD\n",
                   argv[0]);
      return 2;
    }
    Batch::Path path = Batch::Path::Auto;
    if (argc == 6) {
      if (!pathNamed(argv[5], &path)) {
        std::fprintf(stderr, "no build %s on this processor\n", argv[5]);
        return 2;
      }
    }
    const long seconds = std::strtol(argv[3], nullptr, 10);
    const long threads = std::strtol(argv[4], nullptr, 10);
    if (seconds < 1 || threads < 1 || threads > 1024) {
      std::fprintf(stderr, "SECONDS and THREADS must be positive\n");
      return 2;
    }
    const RateOf what = which == "ref"      ? RateOf::Ref
                        : which == "kernel" ? RateOf::Kernel
                                            : RateOf::Machine;
    return rateMode(what, seconds, static_cast<int>(threads), path);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
