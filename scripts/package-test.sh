#!/usr/bin/env bash
# Builds the Debian package from the release build, unpacks it into a scratch root and runs the
# installed programs from there: lintian finds no error or warning, the package's contents and
# dependencies are what they should be, the binaries are hardened, the miner's one-second
# benchmark prints its result line, and the manual pages render. As root it then installs the
# package on this machine and removes and purges it again (its maintainer scripts must succeed
# with or without systemd running), and checks the installed unit with systemd-analyze. A
# package of another architecture (the arm64 cross build's) runs its programs under the
# emulator (qemu-aarch64), its libraries are looked up among the installed packages of that
# architecture, and it is not installed.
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

# Control fields and lintian: no error and no warning (info tags are explained where they are
# overridden, in cmake/deb/lintian-overrides).
if command -v lintian >/dev/null; then
  lintian --allow-root --fail-on error,warning --info --pedantic "$deb" >"$scratch/lintian.log" 2>&1 ||
    { cat "$scratch/lintian.log" >&2; fail "lintian found errors or warnings"; }
  sed 's/^/  lintian | /' "$scratch/lintian.log"
else
  fail "lintian is not installed (scripts/install-deps.sh installs it)"
fi
arch=$(dpkg-deb -f "$deb" Architecture)
run=()
triplet=
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  case "$arch" in
    arm64) run=(qemu-aarch64); triplet=aarch64-linux-gnu ;;
    *) fail "no emulator known for a package of architecture $arch" ;;
  esac
fi
echo "package-test: Architecture: $arch"
depends=$(dpkg-deb -f "$deb" Depends)
echo "package-test: Depends: $depends"
[ "$(dpkg-deb -f "$deb" Package)" = tarnwick ] || fail "package name is not tarnwick"

# Contents, unpacked as dpkg would lay them out.
root=$scratch/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/tarnwick usr/bin/tarnwick-testpool usr/bin/tarnwick-textfile; do
  [ -x "$root/$f" ] || fail "$f missing or not executable"
done
man_pages=()
for p in tarnwick tarnwick-testpool tarnwick-textfile; do
  page=$(ls "$root"/usr/share/man/man1/$p.1* 2>/dev/null | head -n 1)
  [ -n "$page" ] || fail "usr/share/man/man1/$p.1 missing"
  man_pages+=("$page")
done
for f in README.md copyright changelog.gz examples/metrics.conf examples/tarnwick-metrics.tmpfiles; do
  [ -f "$root/usr/share/doc/tarnwick/$f" ] || fail "usr/share/doc/tarnwick/$f missing"
done
# The service: its unit where Debian's packages put theirs, naming the installed miner, and its
# settings a conffile.
unit=$root/lib/systemd/system/tarnwick.service
[ -f "$unit" ] || fail "lib/systemd/system/tarnwick.service missing"
grep -q 'exec /usr/bin/tarnwick -user ' "$unit" || fail "the unit does not run /usr/bin/tarnwick"
[ -f "$root/etc/default/tarnwick" ] || fail "etc/default/tarnwick missing"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)" = /etc/default/tarnwick ] ||
  fail "conffiles is not /etc/default/tarnwick alone"

# Depends names exactly the packages of the shared libraries the binaries load, and python3
# for tarnwick-textfile.
names=$(sed 's/([^)]*)//g; s/|/,/g' <<<"$depends" | tr ',' '\n' | tr -d ' ' | sort -u)
loaded=$(for b in "$root"/usr/bin/tarnwick "$root"/usr/bin/tarnwick-testpool; do
  # Only the libraries the binary names itself: the others come with those.
  for needed in $(objdump -p "$b" | awk '$1 == "NEEDED" {print $2}'); do
    if [ -n "$triplet" ]; then
      # The loader finds a foreign architecture's libraries in its multiarch folders.
      path=$(ls /lib/$triplet/"$needed" /usr/lib/$triplet/"$needed" 2>/dev/null | head -n 1)
    else
      path=$(ldd "$b" | awk -v n="$needed" '$1 == n && $2 == "=>" {print $3}
        $1 ~ "/" n "$" {print $1}')
    fi
    [ -n "$path" ] || fail "$(basename "$b"): $needed not found"
    # dpkg knows a library by the path it installed, which may differ by a merged /usr.
    { dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null ||
      dpkg -S "${path#/usr}" 2>/dev/null || dpkg -S "/usr$path"; } | cut -d: -f1
  done
done | sort -u)
want=$(printf '%s\npython3\n' "$loaded" | sort -u)
[ "$names" = "$want" ] || fail "Depends is $(echo $names), the binaries need $(echo $want)"

# Hardened binaries. The check for control-flow protection is left out: Debian 12's C start-up
# files lack the property, so no program linked on it can have it.
if command -v hardening-check >/dev/null; then
  hardening-check --nocfprotection "$root"/usr/bin/tarnwick "$root"/usr/bin/tarnwick-testpool ||
    fail "hardening-check"
else
  fail "hardening-check is not installed (devscripts; scripts/install-deps.sh installs it)"
fi

# The installed miner runs: banner, self-test, the benchmark job and its result line.
out=$(timeout 120 "${run[@]}" "$root/usr/bin/tarnwick" -bench 1 -threads 1) || fail "tarnwick -bench exited $?"
echo "$out" | sed 's/^/  | /'
grep -q '^quorl self-test OK' <<<"$out" || fail "no self-test line"
grep -Eq '^bench: threads=1 hashes=[0-9]+ -> [0-9]+ H/s total, [0-9]+ H/s per thread$' <<<"$out" ||
  fail "no benchmark result line"
hashes=$(sed -En 's/^bench: threads=1 hashes=([0-9]+) .*/\1/p' <<<"$out")
[ "$hashes" -gt 0 ] || fail "the benchmark evaluated no nonce"

# The installed test pool starts (its help exits without serving).
timeout 30 "${run[@]}" "$root/usr/bin/tarnwick-testpool" --help >/dev/null 2>&1 ||
  fail "tarnwick-testpool --help failed"

# The installed manual pages render without warnings.
if command -v man >/dev/null; then
  for page in "${man_pages[@]}"; do
    warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$page"): man page warnings: $warnings"
  done
fi

# The installed metrics filter passes a line through and writes the metrics file.
mkdir "$scratch/metrics"
line='{"accepted":2,"blocks":0,"connected":true,"hashrate":5.5,"rejected":0,"type":"status","uptime_sec":3}'
[ "$(echo "$line" | "$root/usr/bin/tarnwick-textfile" "$scratch/metrics")" = "$line" ] ||
  fail "tarnwick-textfile changed its input"
grep -qx 'tarnwick_shares_accepted_total 2' "$scratch/metrics/tarnwick.prom" ||
  fail "tarnwick-textfile wrote no metrics"

# Installed on this machine and removed again, as root: apt-get runs dpkg -i and dpkg -r (and
# waits for the package database while another install holds it). Serialised with other runs
# of this test on the machine, and never over an installed tarnwick.
if [ "$(id -u)" -ne 0 ]; then
  echo "package-test: not root: the install and removal are not tested"
elif [ -n "$triplet" ]; then
  echo "package-test: a package of another architecture: the install and removal are not tested"
else
  exec 9>/run/lock/tarnwick-package-test.lock
  flock -w 900 9 || fail "another package test holds /run/lock/tarnwick-package-test.lock"
  if dpkg-query -W -f='${Status}' tarnwick 2>/dev/null | grep -q ' installed$'; then
    fail "tarnwick is installed on this machine: the install test needs it absent"
  fi
  apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -qq "$@"; }
  trap 'apt_get purge tarnwick >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
  apt_get install --no-install-recommends "$deb" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log" >&2; fail "the package did not install"; }
  grep -qF 'tarnwick: set TARNWICK_USER and TARNWICK_POOL (or TARNWICK_HTTP) in /etc/default/tarnwick' \
    "$scratch/install.log" || fail "the install did not say that TARNWICK_USER and the pool are to be set"
  for f in /usr/bin/tarnwick /lib/systemd/system/tarnwick.service /etc/default/tarnwick; do
    [ -e "$f" ] || fail "$f not installed"
  done
  # Installed disabled, and not started.
  [ ! -e /etc/systemd/system/multi-user.target.wants/tarnwick.service ] ||
    fail "the install enabled the service"
  if [ -d /run/systemd/system ]; then
    systemctl is-active --quiet tarnwick.service && fail "the install started the service"
  else
    echo "package-test: systemd does not run here: the scripts' systemd calls were skipped"
  fi
  verify=$(systemd-analyze verify --man=no /lib/systemd/system/tarnwick.service 2>&1) ||
    fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
  exposure=$(systemd-analyze security --offline=true /lib/systemd/system/tarnwick.service |
    sed -En 's/.*Overall exposure level for tarnwick.service: ([0-9.]+).*/\1/p')
  echo "package-test: installed unit: exposure $exposure"
  awk -v e="$exposure" 'BEGIN { exit !(e != "" && e + 0 <= 1.1) }' ||
    fail "the installed unit's exposure is ${exposure:-unknown}, above 1.1"

  # An edited conffile outlives dpkg -r, and goes with the purge.
  sed -i 's/^TARNWICK_USER=$/TARNWICK_USER=1S01abc/' /etc/default/tarnwick
  apt_get remove tarnwick >"$scratch/remove.log" 2>&1 ||
    { cat "$scratch/remove.log" >&2; fail "the package did not remove"; }
  for f in /usr/bin/tarnwick /lib/systemd/system/tarnwick.service; do
    [ ! -e "$f" ] || fail "$f is left after removal"
  done
  grep -qx 'TARNWICK_USER=1S01abc' /etc/default/tarnwick ||
    fail "the removal did not keep the edited settings"
  # Masked while removed, so that nothing starts the unit that is gone.
  [ "$(readlink /etc/systemd/system/tarnwick.service)" = /dev/null ] ||
    fail "the removal did not mask the unit"
  apt_get purge tarnwick >"$scratch/purge.log" 2>&1 ||
    { cat "$scratch/purge.log" >&2; fail "the package did not purge"; }
  for f in /etc/default/tarnwick /etc/systemd/system/tarnwick.service; do
    [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f is left after purge"
  done
  ! dpkg-query -W tarnwick >/dev/null 2>&1 || fail "dpkg still knows tarnwick after purge"
  trap 'rm -rf "$scratch"' EXIT
  echo "package-test: installed, removed and purged"
fi

echo "package-test: OK"
