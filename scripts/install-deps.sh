#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
set -euo pipefail
# lintian and devscripts (hardening-check) check the package; strace and systemd
# (systemd-analyze) check the unit's sandbox; prometheus-node-exporter reads the metrics (the
# tests start it themselves, on 127.0.0.1: its own service is left stopped, see below).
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
  # prometheus-node-exporter's package would start its daemon, listening on port 9100 on every
  # interface; the tests run their own exporter on 127.0.0.1. While these packages install, a
  # policy-rc.d (unless the system has its own) denies every service start, and where systemd
  # runs the exporter's service is then also disabled, so it does not start at the next boot.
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
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" || status=$?
  if [ -n "$own_policy" ]; then
    $SUDO rm -f "$policy"
    trap - EXIT
  fi
  [ "$status" -eq 0 ] || exit "$status"
  if [[ " ${missing[*]} " == *" prometheus-node-exporter "* ]] && [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now prometheus-node-exporter.service >/dev/null 2>&1 || true
  fi
fi
