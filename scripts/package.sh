#!/usr/bin/env bash
# Builds the two Debian packages from a configured build folder and checks them:
#  - control data: names, version, the window package's dependency on the command-line one, no
#    toolkit in the command-line package's dependencies;
#  - file lists, and that no installed path and no package name is one that a Debian 12 package
#    ships (apt-file's Contents index when it can be fetched, else packaging/debian12-paths.txt);
#  - lintian, with no error and no warning;
#  - when ARK_PACKAGE_CHROOT=1 and debootstrap is available: both packages installed with apt-get
#    into a fresh Debian 12 chroot (the command-line one first and alone, so that it is seen to pull
#    no toolkit), arkctl --help, man arkctl and the menu entry's command run there, and both purged.
# Usage: scripts/package.sh BUILD_DIR
#        scripts/package.sh --refresh-debian-list   (rewrites packaging/debian12-paths.txt)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
list=$here/packaging/debian12-paths.txt
# The names of ours the kept list can vouch for: file names beginning with one of these stems, or
# anything inside a folder of our own.
stems='ark|_ark|hoardwell|com\.corvan'
own_dirs='^/usr/(libexec|share/doc)/hoardwell(-cli)?/'

apt_file_ready() {
  command -v apt-file >/dev/null || return 1
  apt-file update >/dev/null 2>&1 || return 1
  # An index that loaded knows Debian's own ark.
  apt-file -F search /usr/bin/ark 2>/dev/null | grep -q '^ark: /usr/bin/ark$'
}

if [ "${1:-}" = --refresh-debian-list ]; then
  apt_file_ready || { echo "package: apt-file's Contents index cannot be fetched"; exit 1; }
  {
    echo "# Debian 12 paths (as apt-file prints them, from the Contents index) whose file name begins"
    echo "# with one of the stems of our installed names, and Debian 12 packages whose name begins with"
    echo "# ark or hoardwell: what scripts/package.sh checks our packages against when apt-file's index"
    echo "# cannot be fetched. Rewritten by: scripts/package.sh --refresh-debian-list"
    for p in $(apt-cache pkgnames ark; apt-cache pkgnames hoardwell); do echo "package $p"; done | sort -u
    apt-file search -x "/($stems)[^/]*\$" | sed 's/ *$//' | sort -u
  } >"$list.part"
  mv "$list.part" "$list"
  echo "package: $(grep -vc '^#' "$list") names written to $list"
  exit 0
fi

build=${1:-"$here/build"}
# The units and the desktop entry name the programs by their installed paths: the packages are
# built from the build configured for /usr.
cmake -S "$here" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" --parallel "$(nproc)" >/dev/null
rm -f "$build"/hoardwell*.deb "$build"/ark_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
gui=$(ls "$build"/hoardwell_*.deb)
cli=$(ls "$build"/hoardwell-cli_*.deb)
echo "package: $gui"
echo "package: $cli"
fail=0
problem() { echo "package: $*"; fail=1; }

# ---- control data ----
for deb in "$gui" "$cli"; do
  dpkg-deb -f "$deb" Version | grep -qx '1\.1\.3' || problem "$(basename "$deb"): version"
done
[ "$(dpkg-deb -f "$gui" Package)" = hoardwell ] || problem "the window package is not named hoardwell"
[ "$(dpkg-deb -f "$cli" Package)" = hoardwell-cli ] || problem "the command-line package is not named hoardwell-cli"
gui_depends=$(dpkg-deb -f "$gui" Depends)
cli_depends=$(dpkg-deb -f "$cli" Depends)
echo "package: hoardwell Depends: $gui_depends"
echo "package: hoardwell-cli Depends: $cli_depends"
grep -q 'hoardwell-cli (= 1\.1\.3)' <<<"$gui_depends" || problem "hoardwell does not depend on hoardwell-cli (= 1.1.3)"
for lib in libqt6widgets6 libqt6gui6 libqt6core6; do
  grep -q "\b$lib\b" <<<"$gui_depends" || problem "hoardwell: missing runtime dependency $lib"
done
for lib in libsqlite3-0 libssl3 libsystemd0 libc6; do
  grep -q "\b$lib\b" <<<"$cli_depends" || problem "hoardwell-cli: missing runtime dependency $lib"
done
grep -qi 'qt' <<<"$cli_depends" && problem "hoardwell-cli depends on a toolkit: $cli_depends"
# arkctl mount: libfuse for the command line only, fusermount3 recommended beside it.
grep -q '\blibfuse3-3\b' <<<"$cli_depends" || problem "hoardwell-cli: missing runtime dependency libfuse3-3"
grep -q '\blibfuse3' <<<"$gui_depends" && problem "hoardwell depends on libfuse3: $gui_depends"
dpkg-deb -f "$cli" Recommends | grep -q '\bfuse3\b' || problem "hoardwell-cli does not recommend fuse3"
# Continuation lines of the description are indented text or " ." (never a stray list separator).
for deb in "$gui" "$cli"; do
  dpkg-deb -f "$deb" Description | tail -n +2 | grep -qv '^ ' && problem "$(basename "$deb"): a description line is not indented"
  dpkg-deb -f "$deb" Description | grep -q ';' && problem "$(basename "$deb"): a list separator in the description"
done

# ---- file lists ----
files_of() { dpkg-deb -c "$1" | grep -v '^d' | awk '{ $1=$2=$3=$4=$5=""; sub(/^ +/, ""); print }' | sed 's|^\.||'; }
gui_files=$(files_of "$gui")
cli_files=$(files_of "$cli")
for f in /usr/bin/hoardwell /usr/share/applications/com.corvan.ark.desktop \
  /usr/share/metainfo/com.corvan.ark.metainfo.xml /usr/share/icons/hicolor/scalable/apps/com.corvan.ark.svg \
  /usr/share/icons/hicolor/256x256/apps/com.corvan.ark.png /usr/share/man/man1/hoardwell.1.gz \
  "/usr/share/doc/hoardwell/ARK Manual.pdf" /usr/share/doc/hoardwell/copyright /usr/share/doc/hoardwell/changelog.gz; do
  grep -qxF "$f" <<<"$gui_files" || problem "missing from hoardwell: $f"
done
for f in /usr/bin/arkctl /usr/libexec/hoardwell/ark-notify /usr/share/man/man1/arkctl.1.gz \
  /usr/lib/systemd/user/ark-backup.service /usr/lib/systemd/user/ark-backup.timer \
  /usr/lib/systemd/user/ark-check.timer /usr/lib/systemd/user/ark-notify-failure@.service \
  /usr/lib/systemd/user/ark-compact.service /usr/lib/systemd/user/ark-compact.timer \
  /usr/share/bash-completion/completions/arkctl /usr/share/zsh/vendor-completions/_arkctl \
  /usr/share/fish/vendor_completions.d/arkctl.fish /usr/share/doc/hoardwell-cli/copyright \
  /usr/share/doc/hoardwell-cli/changelog.gz; do
  grep -qxF "$f" <<<"$cli_files" || problem "missing from hoardwell-cli: $f"
done
grep -q '^ExecStart=/usr/bin/arkctl backup' < <(dpkg-deb --fsys-tarfile "$cli" | tar -xO ./usr/lib/systemd/user/ark-backup.service) ||
  problem "ark-backup.service does not run /usr/bin/arkctl backup"

# ---- no name that Debian 12 ships ----
work=$(mktemp -d)
chroot_dir=""
cleanup() {
  if [ -n "$chroot_dir" ]; then
    umount "$chroot_dir/proc" 2>/dev/null || true
    rm -rf "$chroot_dir"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
printf '%s\n%s\n' "$gui_files" "$cli_files" | sort -u >"$work/ours"
# Every installed file belongs to one of the two packages: an install rule without its component
# would otherwise ship in neither, silently.
DESTDIR=$work/all cmake --install "$build" >/dev/null
(cd "$work/all" && find . -type f -o -type l | sed 's|^\.||' | sort) >"$work/installed"
missing_from_packages=$(comm -23 "$work/installed" "$work/ours")
[ -z "$missing_from_packages" ] || problem "installed but in neither package: $missing_from_packages"
clashes=""
for name in hoardwell hoardwell-cli; do
  if apt-cache show --no-all-versions "$name" >/dev/null 2>&1 || grep -qx "package $name" "$list"; then
    clashes+="package $name"$'\n'
  fi
done
if apt_file_ready; then
  source_of_names="apt-file's Contents index"
  clashes+=$(apt-file -F search -f "$work/ours" 2>/dev/null || true)
  clashes+=$(apt-file search -x "$own_dirs" 2>/dev/null || true)
else
  source_of_names="the kept list $(basename "$list") (apt-file's index cannot be fetched)"
  sed -n 's/^[^#][^:]*: //p' "$list" | sort -u >"$work/debian"
  clashes+=$(comm -12 "$work/ours" "$work/debian")
  clashes+=$(grep -E "$own_dirs" "$work/debian" || true)
  # The kept list holds only names with our stems: a name without one cannot be vouched for.
  while IFS= read -r f; do
    grep -qE "/($stems)[^/]*\$" <<<"$f" || grep -qE "$own_dirs" <<<"$f" ||
      problem "$f is neither named with one of our stems nor in a folder of ours: the kept list cannot check it"
  done <"$work/ours"
fi
if [ -n "${clashes//[$'\n']/}" ]; then
  problem "Debian 12 ships names these packages use:"
  echo "$clashes"
else
  echo "package: no installed path and no package name is one that Debian 12 ships ($source_of_names)"
fi

# ---- lintian: no error and no warning ----
if command -v lintian >/dev/null; then
  if ! lintian --fail-on error,warning --tag-display-limit 0 "$gui" "$cli"; then
    problem "lintian reports errors or warnings"
  else
    echo "package: lintian clean (errors and warnings)"
  fi
else
  problem "lintian is missing (scripts/setup.sh installs it)"
fi

# ---- a fresh Debian 12 ----
if [ "${ARK_PACKAGE_CHROOT:-0}" = 1 ]; then
  command -v debootstrap >/dev/null || { echo "package: debootstrap is missing"; exit 1; }
  chroot_dir=$(mktemp -d)
  # The chroot's root is read by the unprivileged users of its tools (apt's _apt, man-db's man).
  chmod 755 "$chroot_dir"
  debootstrap --variant=minbase bookworm "$chroot_dir" >/dev/null
  cp "$gui" "$cli" "$chroot_dir/tmp/"
  mount -t proc proc "$chroot_dir/proc"
  in_chroot() { chroot "$chroot_dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp LANG=C.UTF-8 sh -c "$1"; }
  chroot_install() { in_chroot "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $1 >/dev/null"; }
  in_chroot 'apt-get update -qq'
  chroot_install man-db
  # The command-line package alone: it works and brings no toolkit.
  chroot_install /tmp/hoardwell-cli_*.deb
  in_chroot 'dpkg-query -W -f "\${Package}\n" | grep -i "qt"' && problem "hoardwell-cli pulled a toolkit into the chroot"
  in_chroot 'arkctl --help' | grep -q '^Usage: arkctl' || problem "arkctl --help failed in the chroot"
  in_chroot 'MANPAGER=cat MANWIDTH=80 man arkctl' | grep -q 'arkctl' || problem "man arkctl failed in the chroot"
  rc=0
  in_chroot 'cd /tmp && arkctl runs' >/dev/null 2>&1 || rc=$?
  [ "$rc" = 1 ] || problem "arkctl runs without a store ended with $rc in the chroot (1 expected)"
  chroot_install /tmp/hoardwell_*.deb
  in_chroot 'MANPAGER=cat MANWIDTH=80 man hoardwell' | grep -q 'hoardwell' || problem "man hoardwell failed in the chroot"
  exec_line=$(sed -n 's/^Exec=//p' "$chroot_dir/usr/share/applications/com.corvan.ark.desktop")
  in_chroot "$exec_line --version" | grep -q '^ark 1\.1\.3' || problem "the menu entry's command does not start in the chroot"
  # Without a display and with an empty registry the window cannot be shown: it says so and ends.
  rc=0
  in_chroot "cd /tmp && timeout 60 $exec_line" >/dev/null 2>&1 || rc=$?
  [ "$rc" = 1 ] || [ "$rc" = 0 ] || problem "hoardwell from the menu entry ended with $rc in the chroot"
  in_chroot 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq hoardwell hoardwell-cli >/dev/null'
  left=$(cd "$chroot_dir" && find usr -path '*hoardwell*' -o -name 'arkctl*' -o -name 'com.corvan.ark*')
  [ -z "$left" ] || problem "left after the purge: $left"
  echo "package: installed, started and purged in a fresh Debian 12 chroot"
fi
[ "$fail" = 0 ] && echo "package: control data, file lists, Debian 12 names and lintian checked"
exit "$fail"
