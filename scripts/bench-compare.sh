#!/usr/bin/env bash
# Measures the miner's hash rate against the plain reference Check, side by side in one run:
# the reference per thread (tarnwick_bench rate ref), the program's -bench per thread and on
# every processor. The runs alternate for several rounds and the medians are reported, since
# other work on the machine makes single runs vary.
#
# In each round the one-thread runs (reference and miner) are pinned to the same processor, a
# different one each round, so that the two are compared under the same conditions: on a
# virtual machine a processor can share its core with another guest, which slows the
# throughput-bound kernel far more than the latency-bound reference. The ratios are taken
# per round, then their median.
#
# Each round also runs a plain multiply loop (tarnwick_bench rate machine) on that processor
# alone and on every processor: its ratio is what the machine itself allows for this kind of
# work at that time, to read the miner's all-processor ratio against.
#
# KERNELS names kernel builds (as the start-up line names them: AVX-512, AVX2, portable, arm64,
# SVE) to run side by side in the same benchmark binary (tarnwick_bench rate kernel ... BUILD),
# on the round's processor and on every processor, each round in the order given; the first
# one is the base of the ratios. KERNELS="AVX-512 AVX2 portable" compares the AVX-512 build with
# the two it replaces on a processor with AVX-512.
#
# usage: scripts/bench-compare.sh [BUILD_DIR]   (default build/release)
# environment: SECS (seconds per run, default 10), ROUNDS (default 3), THREADS (default nproc),
#              KERNELS (default none)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
secs=${SECS:-10}
rounds=${ROUNDS:-3}
threads=${THREADS:-$(nproc)}
read -r -a kernels <<<"${KERNELS:-}"
miner=$build/src/cmd/tarnwick/tarnwick
bench=$build/bench/tarnwick_bench
for f in "$miner" "$bench"; do
  if [[ ! -x $f ]]; then
    echo "missing $f: build the release preset first (cmake --preset release && cmake --build --preset release)" >&2
    exit 1
  fi
done

# The processors this process may run on, in order; the pinned runs go round them.
mapfile -t cpus < <(python3 -c 'import os; print("\n".join(str(c) for c in sorted(os.sched_getaffinity(0))))' 2>/dev/null || true)
pin() {
  local cpu=$1
  shift
  if [[ -n $cpu ]] && command -v taskset >/dev/null; then taskset -c "$cpu" "$@"; else "$@"; fi
}

# The "X H/s total, Y H/s per thread" figures of a result line.
total() { sed -n 's/.*-> \([0-9]*\) H\/s total.*/\1/p'; }
perThread() { sed -n 's/.*total, \([0-9]*\) H\/s per thread.*/\1/p'; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

ref=() one=() all=() gain=() scale=() mscale=()
declare -A kone=() kall=() kgain=() kgainall=()
for ((r = 1; r <= rounds; r++)); do
  cpu=""
  # Seven apart, away from the last round's neighbours; one apart where seven would come back.
  if ((${#cpus[@]} > 0)); then
    stride=$((${#cpus[@]} % 7 == 0 ? 1 : 7))
    cpu=${cpus[$(((r - 1) * stride % ${#cpus[@]}))]}
  fi
  ref+=("$(pin "$cpu" "$bench" rate ref "$secs" 1 | perThread)")
  one+=("$(pin "$cpu" "$miner" -bench "$secs" -threads 1 | tail -n 1 | perThread)")
  all+=("$("$miner" -bench "$secs" -threads "$threads" | tail -n 1 | total)")
  m1=$(pin "$cpu" "$bench" rate machine "$secs" 1 | perThread)
  mall=$("$bench" rate machine "$secs" "$threads" | perThread)
  base1="" baseall=""
  for k in "${kernels[@]}"; do
    k1=$(pin "$cpu" "$bench" rate kernel "$secs" 1 "$k" | perThread)
    kt=$("$bench" rate kernel "$secs" "$threads" "$k" | total)
    [[ -n $k1 && -n $kt ]] || { echo "no kernel build $k on this processor" >&2; exit 1; }
    if [[ -z $base1 ]]; then base1=$k1 baseall=$kt; fi
    kone[$k]+="$k1 " kall[$k]+="$kt "
    kgain[$k]+="$(awk -v a="$base1" -v b="$k1" 'BEGIN {printf "%.3f", a / b}') "
    kgainall[$k]+="$(awk -v a="$baseall" -v b="$kt" 'BEGIN {printf "%.3f", a / b}') "
    echo "round $r (processor ${cpu:-any}): kernel $k $k1 H/s per thread, $kt H/s on $threads threads" >&2
  done
  gain+=("$(awk -v a="${one[-1]}" -v b="${ref[-1]}" 'BEGIN {printf "%.3f", a / b}')")
  scale+=("$(awk -v a="${all[-1]}" -v b="${one[-1]}" -v t="$threads" 'BEGIN {printf "%.3f", a / (b * t)}')")
  mscale+=("$(awk -v a="$mall" -v b="$m1" 'BEGIN {printf "%.3f", a / b}')")
  echo "round $r (processor ${cpu:-any}): reference ${ref[-1]} H/s, kernel ${one[-1]} H/s per thread" \
    "(${gain[-1]} x), ${all[-1]} H/s on $threads threads (${scale[-1]}); multiply loop ${mscale[-1]}" >&2
done

med() { printf '%s\n' "$@" | median; }
awk -v ref="$(med "${ref[@]}")" -v one="$(med "${one[@]}")" -v all="$(med "${all[@]}")" \
  -v gain="$(med "${gain[@]}")" -v scale="$(med "${scale[@]}")" -v mach="$(med "${mscale[@]}")" \
  -v t="$threads" -v r="$rounds" -v s="$secs" 'BEGIN {
  printf "medians of %d rounds of %d s\n", r, s
  printf "reference Check:  %8d H/s per thread\n", ref
  printf "miner -bench:     %8d H/s per thread  (%.1f x the reference, on the same processor)\n", one, gain
  printf "miner -bench:     %8d H/s on %d threads (%.2f x per-thread rate x threads)\n", all, t, scale
  printf "multiply loop:    %.2f x its one-thread rate per thread on %d threads (the machine at the time)\n", mach, t
}'
if ((${#kernels[@]} > 0)); then
  echo "kernel builds side by side (tarnwick_bench rate kernel BUILD), medians; ratios: ${kernels[0]} over the build"
  for k in "${kernels[@]}"; do
    # shellcheck disable=SC2086  # the lists are words
    printf '%-9s %8d H/s per thread (%.2f x)  %9d H/s on %d threads (%.2f x)\n' "$k" \
      "$(med ${kone[$k]})" "$(med ${kgain[$k]})" "$(med ${kall[$k]})" "$threads" "$(med ${kgainall[$k]})"
  done
fi
