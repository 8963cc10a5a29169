#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz: clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for a bounded time from its checked-in seed corpus. Fails when any target finds
# a crash, a hang, a leak or a broken property; the input that did it is kept under
# build/fuzz/artifacts/<target>/.
#
#   FUZZ_SECONDS   time per target (default 30)
#   FUZZ_TARGETS   space-separated subset of targets to run, e.g. "json header" (default all)
#   FUZZ_JOBS      targets run at the same time (default 1)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-1}
build=build/fuzz

cmake --preset fuzz >/dev/null
cmake --build "$build" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target fuzz_all

targets=()
if [ -n "${FUZZ_TARGETS:-}" ]; then
  for t in $FUZZ_TARGETS; do targets+=("$t"); done
else
  for f in "$build"/fuzz/fuzz_*; do
    [ -x "$f" ] && targets+=("$(basename "$f" | sed 's/^fuzz_//')")
  done
fi

# One target: a working corpus grown from the seeds (the checked-in seeds stay untouched).
run_one() {
  local t=$1 bin="$build/fuzz/fuzz_$1" work="$build/corpus/$1" art="$build/artifacts/$1/"
  mkdir -p "$work" "$art"
  local log="$build/logs/$t.log"
  mkdir -p "$build/logs"
  if "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$art" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    local execs
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz_$t: ok, $execs executions in ${seconds}s"
  else
    echo "fuzz_$t: FINDING (log $log, input under $art)"
    grep -E 'ERROR|property broken|SUMMARY|Test unit written' "$log" | head -5 || true
    return 1
  fi
}

start=$(date +%s)
failed=0
if [ "$jobs" -le 1 ]; then
  for t in "${targets[@]}"; do run_one "$t" || failed=1; done
else
  pids=()
  for t in "${targets[@]}"; do
    run_one "$t" & pids+=($!)
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || failed=1; done
  done
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
fi
echo "fuzzing took $(( $(date +%s) - start ))s for ${#targets[@]} targets"
exit $failed
