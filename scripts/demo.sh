#!/usr/bin/env bash
# Builds everything (release preset) and mines for a short while against the bundled test pool,
# which listens on 127.0.0.1 only and checks every share with the project's own proof of work;
# then stops the miner with "stop" on its standard input and the pool with SIGTERM.
# DEMO_SECONDS sets the length of the run (default 25); DEMO_TLS=1 mines over the pool's TLS
# port, pinned by the fingerprint of the self-signed certificate the pool made at start.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${DEMO_SECONDS:-25}
tls=${DEMO_TLS:-0}

cmake --preset release
cmake --build --preset release -j "$(nproc)"
bin=build/release

tmp=$(mktemp -d)
pool_pid=""
cleanup() {
  if [ -n "$pool_pid" ] && kill -0 "$pool_pid" 2>/dev/null; then kill "$pool_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# Any free ports: the pool prints the ones it took.
tls_args=()
[ "$tls" = 1 ] && tls_args=(--tls-port 0)
"$bin/src/testpool/tarnwick-testpool" --port 0 --http-port 0 "${tls_args[@]}" --job-interval 10 \
  --duration $((seconds + 30)) >"$tmp/pool.log" 2>&1 &
pool_pid=$!
for _ in $(seq 100); do
  grep -q '^listening ' "$tmp/pool.log" && break
  sleep 0.1
done
addr=$(sed -n 's/^listening line=\([^ ]*\) .*/\1/p' "$tmp/pool.log")
pool_args=(-pool "$addr")
if [ "$tls" = 1 ]; then
  tls_addr=$(sed -n 's/^listening .* tls=\([^ ]*\) .*/\1/p' "$tmp/pool.log")
  fingerprint=$(sed -n 's/^listening .* sha256=\([^ ]*\).*/\1/p' "$tmp/pool.log")
  addr="stratum+ssl://$tls_addr"
  pool_args=(-pool "$addr" -tls-fingerprint "$fingerprint")
fi
if [ -z "$addr" ] || [ "$addr" = "stratum+ssl://" ]; then
  cat "$tmp/pool.log"
  echo "demo: the test pool did not start" >&2
  exit 1
fi

echo
echo "== mining for ${seconds}s against the test pool at $addr (status records: one per share)"
echo
status=0
(sleep "$seconds"; echo stop) |
  "$bin/src/cmd/tarnwick/tarnwick" "${pool_args[@]}" -user 1S01dfdbe4d921d507032cb83ee04bb7efc4fd9a51 \
    -worker demo || status=$?

kill -TERM "$pool_pid"
wait "$pool_pid" || true
pool_pid=""
echo
echo "== what the test pool saw (last events and its summary)"
grep -v '^summary' "$tmp/pool.log" | tail -n 8
summary=$(grep '^summary' "$tmp/pool.log" || true)
echo "$summary"

accepted=$(sed -n 's/.* accepted=\([0-9]*\).*/\1/p' <<<"$summary")
if [ "$status" -ne 0 ] || [ -z "$accepted" ] || [ "$accepted" -eq 0 ]; then
  echo "demo: no share was accepted (miner exit status $status)" >&2
  exit 1
fi
echo
echo "demo: $accepted shares found, checked and accepted in ${seconds}s"
