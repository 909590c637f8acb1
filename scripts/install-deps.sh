#!/usr/bin/env bash
# Installs the Debian packages that the project builds, tests and runs with.
# Idempotent and quiet when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libace-dev
  libomniorb4-dev omniidl libcos4-dev omniorb-idl
  libsqlite3-dev uuid-dev libnl-3-dev libnl-route-3-dev nlohmann-json3-dev libsystemd-dev
  libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 procps tshark gnuplot-nox nftables
  chromium chromium-driver
  clang libclang-rt-dev
  clang-format lintian groff-base man-db
  prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root to install: ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
