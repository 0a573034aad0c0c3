#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing quillmere need.
# Idempotent: when everything is present it returns at once without touching apt.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libgl-dev
  zlib1g-dev
  libopenblas-pthread-dev
  libopenblas0-serial  # only for the tests that preload it or put it first on the library path
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-dejavu-core
  python3-scipy
  xvfb xauth
  openbox xdotool x11-utils
  strace dosfstools fusefat
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
