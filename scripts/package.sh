#!/usr/bin/env bash
# Builds the Debian package from a configured build folder and checks it: control data (name,
# version, runtime dependencies) and file list; then, when ARK_PACKAGE_CHROOT=1 and debootstrap is
# available, installs it with apt-get into a fresh Debian 12 chroot and starts both programs there.
# Usage: scripts/package.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build"}
# The units and the desktop entry name the programs by their installed paths: the package is built
# from the build configured for /usr.
cmake -S "$here" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" --parallel "$(nproc)" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/ark_*.deb | head -1)
echo "package: $deb"
fail=0
problem() { echo "package: $*"; fail=1; }

info=$(dpkg-deb -I "$deb")
echo "$info" | grep -q '^ Package: ark$' || problem "package name"
echo "$info" | grep -q '^ Version: 1\.1\.3' || problem "version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: Depends: $depends"
for lib in libqt6widgets6 libqt6gui6 libqt6core6 libsqlite3-0 libssl3 libsystemd0 libc6; do
  echo "$depends" | grep -q "\b$lib\b" || problem "missing runtime dependency $lib"
done

files=$(dpkg-deb -c "$deb" | awk '{ $1=$2=$3=$4=$5=""; sub(/^ +/, ""); print }')
for f in ./usr/bin/ark ./usr/libexec/ark/ark-notify ./usr/share/applications/com.corvan.ark.desktop \
  ./usr/share/metainfo/com.corvan.ark.metainfo.xml ./usr/share/icons/hicolor/scalable/apps/com.corvan.ark.svg \
  ./usr/share/icons/hicolor/256x256/apps/com.corvan.ark.png ./usr/share/man/man1/ark.1 \
  "./usr/share/doc/ark/ARK Manual.pdf" ./usr/lib/systemd/user/ark-backup.timer \
  ./usr/lib/systemd/user/ark-check.timer ./usr/lib/systemd/user/ark-notify-failure@.service; do
  grep -qxF "$f" <<<"$files" || problem "missing from the package: $f"
done
if [ -x "$build/arkctl" ]; then
  grep -qxF ./usr/bin/arkctl <<<"$files" || problem "missing from the package: ./usr/bin/arkctl"
fi
grep -q '^ExecStart=/usr/bin/ark backup$' < <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/user/ark-backup.service) ||
  problem "ark-backup.service does not run /usr/bin/ark backup"

if [ "${ARK_PACKAGE_CHROOT:-0}" = 1 ]; then
  command -v debootstrap >/dev/null || { echo "package: debootstrap is missing"; exit 1; }
  chroot=$(mktemp -d)
  trap 'umount "$chroot/proc" 2>/dev/null || true; rm -rf "$chroot"' EXIT
  debootstrap --variant=minbase bookworm "$chroot" >/dev/null
  cp "$deb" "$chroot/tmp/"
  mount -t proc proc "$chroot/proc"
  chroot "$chroot" sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/ark_*.deb >/dev/null'
  exec_line=$(sed -n 's/^Exec=//p' "$chroot/usr/share/applications/com.corvan.ark.desktop")
  chroot "$chroot" sh -c "$exec_line --version" | grep -q '^ark 1\.1\.3' || problem "the menu entry's command does not start in the chroot"
  # Without a display and with an empty registry the window cannot be shown: it says so and ends.
  rc=0
  chroot "$chroot" sh -c "cd /tmp && HOME=/tmp timeout 60 $exec_line" >/dev/null 2>&1 || rc=$?
  [ "$rc" = 1 ] || [ "$rc" = 0 ] || problem "ark from the menu entry ended with $rc in the chroot"
  if [ -x "$build/arkctl" ]; then
    chroot "$chroot" arkctl --version >/dev/null || problem "arkctl --version failed in the chroot"
  fi
  echo "package: installed and started in a fresh Debian 12 chroot"
fi
[ "$fail" = 0 ] && echo "package: control data and file list checked"
exit "$fail"
