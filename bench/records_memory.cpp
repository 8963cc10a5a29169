// Peak memory of reading one hostile 15 MiB job line, per shape of the member nobody reads:
// an array of numbers, deep nesting, many short strings. Each reading runs in a child process
// of its own, which reports the peak heap the reading allocated on top of the line (counted in
// operator new) and the process's peak resident set, line included. Prints one table; no
// assertion.
//
//   tarnwick_records_memory [MiB]     (default 15)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "pow/selftest.h"
#include "records/records.h"

namespace {

// Live and peak bytes allocated through operator new (every string and vector of the reader).
std::atomic<size_t> live{0}, peak{0};

void noteAlloc(size_t n) {
  size_t now = live.fetch_add(n) + n;
  size_t p = peak.load();
  while (now > p && !peak.compare_exchange_weak(p, now)) {}
}

long peakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A job line whose "params" carries an extra member of about `size` bytes, built in place.
std::string jobLine(const std::string& shape, size_t size) {
  std::string line =
      std::string(
          R"({"jsonrpc":"2.0","method":"job","params":{"job_id":"j","height":1,"header":)") +
      std::string(tarnwick::pow::SelfTestHeader()) +
      R"(,"share_target":"1","block_target":"1","share_diff":1,"extra":[)";
  size_t end = line.size() + size;
  line.reserve(end + 2 * 10000 + 16);
  if (shape == "numbers") {
    while (line.size() < end) line += "0,";
  } else if (shape == "strings") {
    while (line.size() < end) line += "\"a\",";
  } else {  // deep: subtrees nested just under the depth bound, side by side
    const size_t depth = 9990;
    while (line.size() < end) {
      line.append(depth, '[');
      line.append(depth, ']');
      line += ',';
    }
  }
  line += "0]}}";
  return line;
}

}  // namespace

// Sized allocations carry their size in a header word, so that delete can count them down.
void* operator new(size_t n) {
  auto* p = static_cast<size_t*>(std::malloc(n + sizeof(size_t)));
  if (!p) throw std::bad_alloc();
  *p = n;
  noteAlloc(n);
  return p + 1;
}
void operator delete(void* q) noexcept {
  if (!q) return;
  size_t* p = static_cast<size_t*>(q) - 1;
  live.fetch_sub(*p);
  std::free(p);
}
void operator delete(void* q, size_t) noexcept { operator delete(q); }

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 15;
  std::printf("%-8s %9s %15s %15s %14s\n", "shape", "line MiB", "read heap MiB", "heap/line",
              "peak RSS MiB");
  for (const char* shape : {"numbers", "deep", "strings"}) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      std::string line = jobLine(shape, mib << 20);
      size_t base = live.load();
      peak.store(base);
      auto m = tarnwick::records::ReadMessage(line);
      size_t readPeak = peak.load() - base;
      bool ok = m.ok() && m.value().Params.ok() && !m.value().Params.value().HeaderError;
      double lineMiB = double(line.size()) / (1 << 20);
      std::printf("%-8s %9.1f %15.2f %15.3f %14.1f%s\n", shape, lineMiB, readPeak / 1048576.0,
                  readPeak / 1048576.0 / lineMiB, peakRSSKiB() / 1024.0, ok ? "" : "  (not read!)");
      std::fflush(stdout);
      _exit(ok ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
  }
  return 0;
}
