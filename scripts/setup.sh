#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when they are missing; packages
# named as arguments are installed with them.
set -euo pipefail
packages=(
  build-essential cmake pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  gdal-bin libgdal-dev libpng-dev
  libcairo2-dev libpango1.0-dev fonts-dejavu-core poppler-utils
  locales
  xvfb xauth
  python3-dev python3-numpy python3-pytest pybind11-dev python3-pybind11
  libopenmpi-dev openmpi-bin time
  help2man
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}; run as root or install them with apt-get." >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
