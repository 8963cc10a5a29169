#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
#
#   bash scripts/install-deps.sh [--arm64]
#
# --arm64 adds the aarch64 cross build: the cross compiler, the arm64 architecture with the
# :arm64 libraries the build links, qemu-user to run its tests, and llvm-19, whose llvm-mca
# gives the kernel's cycle estimates (Debian's default llvm 14 has no Neoverse models).
set -euo pipefail
arm64=0
for a in "$@"; do
  case "$a" in
    --arm64) arm64=1 ;;
    *) echo "usage: $0 [--arm64]" >&2; exit 2 ;;
  esac
done
# clang-tidy holds the naming rule (scripts/tidy.sh); lintian and devscripts (hardening-check)
# check the package; strace and systemd (systemd-analyze) check the unit's sandbox; prometheus-node-exporter reads the metrics (the
# tests start it themselves, on 127.0.0.1: its own service is left stopped, see below);
# microsocks and tinyproxy are the SOCKS5 and HTTP proxies the proxy tests start (tinyproxy's
# own service is left stopped as well).
pkgs=(g++ cmake ninja-build python3 libgtest-dev libgmock-dev libbenchmark-dev
      libgmp-dev libcurl4-openssl-dev libssl-dev clang clang-tidy libclang-rt-14-dev man-db dpkg-dev
      lintian devscripts strace systemd prometheus-node-exporter microsocks tinyproxy)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if [ "$arm64" -eq 1 ]; then
  # libc6:arm64 comes with the libraries: its loader and libc are what the emulator runs the
  # binaries on (the cross compiler's own copy in /usr/aarch64-linux-gnu only links them).
  pkgs+=(g++-aarch64-linux-gnu qemu-user llvm-19
         libgmp-dev:arm64 libcurl4-openssl-dev:arm64 libssl-dev:arm64
         libgtest-dev:arm64 libgmock-dev:arm64 libbenchmark-dev:arm64)
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "adding the arm64 architecture"
    $SUDO dpkg --add-architecture arm64
  fi
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  # Other installs may hold the package lock for a while: wait for it rather than fail.
  apt=($SUDO apt-get -o DPkg::Lock::Timeout=900)
  "${apt[@]}" update -qq
  # prometheus-node-exporter's package would start its daemon, listening on port 9100 on every
  # interface; the tests run their own exporter on 127.0.0.1. While these packages install, a
  # policy-rc.d (unless the system has its own) denies every service start, and where systemd
  # runs the exporter's service (and tinyproxy's, on port 8888) is then also disabled, so it
  # does not start at the next boot.
  policy=/usr/sbin/policy-rc.d
  own_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# tarnwick install-deps.sh: no service starts while it installs\nexit 101\n' |
      $SUDO tee "$policy" >/dev/null
    own_policy=yes
    trap '$SUDO rm -f "$policy"' EXIT
    $SUDO chmod 755 "$policy"
  fi
  status=0
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq --no-install-recommends \
    "${missing[@]}" || status=$?
  if [ -n "$own_policy" ]; then
    $SUDO rm -f "$policy"
    trap - EXIT
  fi
  [ "$status" -eq 0 ] || exit "$status"
  for service in prometheus-node-exporter tinyproxy; do
    if [[ " ${missing[*]} " == *" $service "* ]] && [ -d /run/systemd/system ]; then
      $SUDO systemctl disable --now "$service.service" >/dev/null 2>&1 || true
    fi
  done
fi
