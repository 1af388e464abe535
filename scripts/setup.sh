#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is missing.
# Quick and silent when everything is there already.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-qpa-plugins libgl-dev
  libcurl4-openssl-dev ca-certificates openssl nlohmann-json3-dev libsqlite3-dev libxcb1-dev libxcb-ewmh-dev
  libmicrohttpd-dev libsystemd-dev libc-ares-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  python3-prometheus-client desktop-file-utils dpkg-dev lintian
  prometheus systemd util-linux
  xvfb xauth openbox x11-utils xdotool imagemagick
  fonts-dejavu-core dbus at-spi2-core python3-pyatspi
  clang libclang-rt-14-dev lld
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
else
  SUDO=
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
# Packages with services (prometheus, for promtool) must not start them here.
policy=
if [ ! -e /usr/sbin/policy-rc.d ]; then
  policy=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
if [ -n "$policy" ]; then $SUDO rm -f "$policy"; fi
