#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test: the release build's unit and
# functional tests, then the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake --preset release -DTARNWICK_WERROR=ON
cmake --build --preset release -j "$jobs"
ctest --preset release

cmake --preset asan -DTARNWICK_WERROR=ON
cmake --build --preset asan -j "$jobs"
ctest --preset asan -L unit
