#!/usr/bin/env bash
# The long chaos run: builds the release preset and runs the miner against misbehaving line and
# HTTP pools on 127.0.0.1 (tests/functional/chaos_pool.py) for CHAOS_SECONDS (default 240).
# CHAOS_SEED repeats a run; TARNWICK_BUILD_DIR uses an existing build instead. Each miner's
# output, with arrival times, and its memory and thread samples are kept under build/chaos-logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${CHAOS_SECONDS:-240}

if [ -n "${TARNWICK_BUILD_DIR:-}" ]; then
  build=$(cd "$TARNWICK_BUILD_DIR" && pwd)
else
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target tarnwick
  build=$root/build/release
fi
logs=$root/build/chaos-logs
rm -rf "$logs"
args=(--duration "$seconds" --logs "$logs")
if [ -n "${CHAOS_SEED:-}" ]; then args+=(--seed "$CHAOS_SEED"); fi
cd tests/functional
TARNWICK_BUILD_DIR=$build exec python3 chaos_pool.py "${args[@]}"
