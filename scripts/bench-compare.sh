#!/usr/bin/env bash
# Measures the miner's hash rate against the plain reference Check, side by side in one run:
# the reference per thread (tarnwick_bench rate ref), the program's -bench per thread and on
# every processor. The three runs alternate for several rounds and the medians are reported,
# since other work on the machine makes single runs vary. Each round also runs a plain
# multiply loop (tarnwick_bench rate machine) on one thread and on all of them: its ratio is
# what the machine itself allows for this kind of work at that time (clock under load, cores
# shared with other guests of a virtual machine), to read the miner's own ratio against.
#
# usage: scripts/bench-compare.sh [BUILD_DIR]   (default build/release)
# environment: SECS (seconds per run, default 10), ROUNDS (default 3), THREADS (default nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
secs=${SECS:-10}
rounds=${ROUNDS:-3}
threads=${THREADS:-$(nproc)}
miner=$build/src/cmd/tarnwick/tarnwick
bench=$build/bench/tarnwick_bench
for f in "$miner" "$bench"; do
  if [[ ! -x $f ]]; then
    echo "missing $f: build the release preset first (cmake --preset release && cmake --build --preset release)" >&2
    exit 1
  fi
done

# The "X H/s total, Y H/s per thread" figures of a result line.
total() { sed -n 's/.*-> \([0-9]*\) H\/s total.*/\1/p'; }
perThread() { sed -n 's/.*total, \([0-9]*\) H\/s per thread.*/\1/p'; }
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

ref=() one=() all=() m1=() mall=()
for ((r = 1; r <= rounds; r++)); do
  ref+=("$("$bench" rate ref "$secs" 1 | perThread)")
  one+=("$("$miner" -bench "$secs" -threads 1 | tail -n 1 | perThread)")
  all+=("$("$miner" -bench "$secs" -threads "$threads" | tail -n 1 | total)")
  m1+=("$("$bench" rate machine "$secs" 1 | perThread)")
  mall+=("$("$bench" rate machine "$secs" "$threads" | perThread)")
  echo "round $r: reference ${ref[-1]} H/s, kernel ${one[-1]} H/s per thread, ${all[-1]} H/s on $threads threads;" \
    "multiply loop ${m1[-1]} per s alone, ${mall[-1]} per s per thread on $threads threads" >&2
done

refM=$(printf '%s\n' "${ref[@]}" | median)
oneM=$(printf '%s\n' "${one[@]}" | median)
allM=$(printf '%s\n' "${all[@]}" | median)
# The multiply loop's ratio per round, then its median.
machM=$(for ((r = 0; r < rounds; r++)); do echo "${mall[r]} ${m1[r]}"; done |
  awk '{printf "%.4f\n", $1 / $2}' | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')
awk -v ref="$refM" -v one="$oneM" -v all="$allM" -v t="$threads" -v r="$rounds" -v s="$secs" -v mach="$machM" 'BEGIN {
  printf "medians of %d rounds of %d s\n", r, s
  printf "reference Check:  %8d H/s per thread\n", ref
  printf "miner -bench:     %8d H/s per thread  (%.1f x the reference)\n", one, one / ref
  printf "miner -bench:     %8d H/s on %d threads (%.2f x per-thread rate x threads)\n", all, t, all / (one * t)
  printf "multiply loop:    %.2f x its one-thread rate per thread on %d threads (the machine at the time)\n", mach, t
}'
