#!/usr/bin/env bash
# Builds the Debian package from the release build, unpacks it into a scratch root and runs the
# installed programs from there: the package's contents and dependencies are what they should
# be, the miner's one-second benchmark prints its result line, and the manual page renders.
#
#   bash scripts/package-test.sh [BUILD_DIR]     (default: build/release, configured if needed)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
if [ ! -f "$build/CPackConfig.cmake" ]; then
  if [ "$build" = build/release ]; then
    cmake --preset release
  else
    echo "package-test: $build is not a configured build directory" >&2
    exit 1
  fi
fi
cmake --build "$build" -j "$(nproc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "package-test: FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack did not build the package"; }
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
echo "package-test: built $(basename "$deb")"

# Control fields: the libraries the programs need at run time.
depends=$(dpkg-deb -f "$deb" Depends)
echo "package-test: Depends: $depends"
# The package names alone, one a line (versions and alternatives taken apart).
names=$(sed 's/([^)]*)//g; s/|/,/g' <<<"$depends" | tr ',' '\n' | tr -d ' ')
for lib in libgmp10 libgmpxx4ldbl libcurl4 libc6 libstdc++6; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib"
done
[ "$(dpkg-deb -f "$deb" Package)" = tarnwick ] || fail "package name is not tarnwick"

# Contents, unpacked as dpkg would lay them out.
root=$scratch/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/tarnwick usr/bin/tarnwick-testpool; do
  [ -x "$root/$f" ] || fail "$f missing or not executable"
done
man_page=$(ls "$root"/usr/share/man/man1/tarnwick.1* 2>/dev/null | head -n 1)
[ -n "$man_page" ] || fail "usr/share/man/man1/tarnwick.1 missing"
for f in usr/share/doc/tarnwick/README.md usr/share/doc/tarnwick/examples/tarnwick.service; do
  [ -f "$root/$f" ] || fail "$f missing"
done

# The installed miner runs: banner, self-test, the benchmark job and its result line.
out=$(timeout 60 "$root/usr/bin/tarnwick" -bench 1 -threads 1) || fail "tarnwick -bench exited $?"
echo "$out" | sed 's/^/  | /'
grep -q '^quorl self-test OK' <<<"$out" || fail "no self-test line"
grep -Eq '^bench: threads=1 hashes=[0-9]+ -> [0-9]+ H/s total, [0-9]+ H/s per thread$' <<<"$out" ||
  fail "no benchmark result line"
hashes=$(sed -En 's/^bench: threads=1 hashes=([0-9]+) .*/\1/p' <<<"$out")
[ "$hashes" -gt 0 ] || fail "the benchmark evaluated no nonce"

# The installed test pool starts (its help exits without serving).
timeout 10 "$root/usr/bin/tarnwick-testpool" --help >/dev/null 2>&1 ||
  fail "tarnwick-testpool --help failed"

# The installed manual page renders without warnings.
if command -v man >/dev/null; then
  warnings=$(man --warnings -l "$man_page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man page warnings: $warnings"
fi

echo "package-test: OK"
