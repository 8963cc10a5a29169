#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
set -euo pipefail
# lintian and devscripts (hardening-check) check the package; strace and systemd
# (systemd-analyze) check the unit's sandbox; prometheus-node-exporter reads the metrics.
pkgs=(g++ cmake ninja-build python3 libgtest-dev libgmock-dev libbenchmark-dev
      libgmp-dev libcurl4-openssl-dev libssl-dev clang libclang-rt-14-dev man-db dpkg-dev
      lintian devscripts strace systemd prometheus-node-exporter)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
