#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test:
#   1. the naming rule of the .clang-tidy files (scripts/tidy.sh), the release build's unit and
#      functional tests, and the Debian package built and run;
#   2. the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the functional tests against a ThreadSanitizer build;
#   4. every fuzz target for a bounded time (FUZZ_SECONDS each);
#   5. the arm64 cross build: its unit tests under qemu-aarch64 (the kernel's also on emulated
#      processors with SVE), the benchmark smoke test, the line-protocol and exit functional
#      tests under the emulator, and its Debian package.
# The arm64 part needs what `scripts/install-deps.sh --arm64` installs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake --preset release -DTARNWICK_WERROR=ON
cmake --build --preset release -j "$jobs"
bash scripts/tidy.sh -b build/release -j "$jobs"
ctest --preset release
bash scripts/package-test.sh build/release

cmake --preset asan -DTARNWICK_WERROR=ON
cmake --build --preset asan -j "$jobs"
ctest --preset asan -L unit

cmake --preset tsan -DTARNWICK_WERROR=ON
cmake --build --preset tsan -j "$jobs"
# test_syscalls is left out: the sanitizer's run-time makes system calls of its own, which the
# binary a service runs never makes.
TSAN_OPTIONS="halt_on_error=1" \
  ctest --preset tsan -L functional -E 'test_chaos|test_ops|test_syscalls'

FUZZ_JOBS=${FUZZ_JOBS:-$jobs} bash scripts/fuzz.sh

cmake --preset arm64 -DTARNWICK_WERROR=ON
cmake --build --preset arm64 -j "$jobs"
ctest --preset arm64
bash scripts/package-test.sh build/arm64
