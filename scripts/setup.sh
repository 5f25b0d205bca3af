#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then configures and builds.
# Usage: scripts/setup.sh BUILD_DIR [extra cmake arguments...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build"}
shift || true

packages=(build-essential cmake ninja-build pkg-config libsqlite3-dev libssl-dev qt6-base-dev
          libgtest-dev libgmock-dev libbenchmark-dev sqlite3 xvfb xauth clang-format
          libsystemd-dev librsvg2-bin dpkg-dev desktop-file-utils appstream man-db systemd dbus)
packages+=(libcurl4-openssl-dev)  # the off-site copy's transfers to S3-compatible storage
packages+=(zlib1g-dev)  # the catalogue's changes are compressed before they go off-site
packages+=(lintian)  # the Debian packages are checked for lintian errors and warnings
packages+=(apt-file)  # Debian's Contents index: no installed path may be one Debian ships
packages+=(debootstrap)  # the packages are installed into a fresh Debian 12 chroot in CI
packages+=(zsh fish)  # the shell completions are parsed by their own shells
packages+=(tzdata)  # the date tests convert times in a named zone
packages+=(at-spi2-core python3-pyatspi)  # the window read through AT-SPI, as a screen reader reads it
packages+=(libblkid-dev)  # the UUID of the file system a source lies on
packages+=(xfsprogs dosfstools)  # the swapped-disk tests make XFS and FAT images
packages+=(libfuse3-dev fuse3)  # arkctl mount serves the runs through FUSE; its tests mount for real
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S "$here" -B "$build" -G Ninja -DARK_WERROR=$werror "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
