#!/usr/bin/env bash
# Installs a build into a temporary DESTDIR and checks what lands there: every file of the install
# and nothing else, the icon sizes, and the validators of each kind of file (desktop entry,
# AppStream metainfo, man pages, systemd units).
# Usage: scripts/check_install.sh BUILD_DIR PREFIX HAS_ARKCTL(0|1)
set -euo pipefail
build=$1
prefix=$2
has_arkctl=${3:-0}
for tool in desktop-file-validate appstreamcli man systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "check_install: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest=$work/root
DESTDIR=$dest cmake --install "$build" >/dev/null
root=$dest$prefix
fail=0
problem() { echo "check_install: $*"; fail=1; }

# Installed names: no Debian 12 package ships any of them (scripts/package.sh checks that).
expected=(
  bin/hoardwell
  libexec/hoardwell/ark-notify
  share/applications/com.corvan.ark.desktop
  share/metainfo/com.corvan.ark.metainfo.xml
  share/icons/hicolor/scalable/apps/com.corvan.ark.svg
  share/man/man1/hoardwell.1.gz
  "share/doc/hoardwell/ARK Manual.pdf"
  share/doc/hoardwell/copyright
  share/doc/hoardwell/changelog.gz
  share/doc/hoardwell-cli/copyright
  share/doc/hoardwell-cli/changelog.gz
  share/bash-completion/completions/arkctl
  share/zsh/vendor-completions/_arkctl
  share/fish/vendor_completions.d/arkctl.fish
  lib/systemd/user/ark-backup.service
  lib/systemd/user/ark-backup.timer
  lib/systemd/user/ark-check.service
  lib/systemd/user/ark-check.timer
  lib/systemd/user/ark-compact.service
  lib/systemd/user/ark-compact.timer
  lib/systemd/user/ark-notify-failure@.service
)
sizes=(16 22 24 32 48 64 128 256)
for s in "${sizes[@]}"; do expected+=("share/icons/hicolor/${s}x${s}/apps/com.corvan.ark.png"); done
if [ "$has_arkctl" = 1 ]; then
  expected+=(bin/arkctl share/man/man1/arkctl.1.gz)
fi

printf '%s\n' "${expected[@]}" | sort >"$work/expected"
(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$work/installed"
if ! diff -u "$work/expected" "$work/installed" >"$work/diff"; then
  problem "installed files differ from the expected list (- missing, + unexpected):"
  cat "$work/diff"
fi

for f in bin/hoardwell libexec/hoardwell/ark-notify; do
  [ -x "$root/$f" ] || problem "$f is not executable"
done
# A PNG's width and height are the big-endian numbers at bytes 16..23.
for s in "${sizes[@]}"; do
  png=$root/share/icons/hicolor/${s}x${s}/apps/com.corvan.ark.png
  [ -f "$png" ] || continue
  read -r w h < <(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  [ "$w $h" = "$s $s" ] || problem "icon ${s}x${s} is ${w}x${h}"
done
[ -s "$root/share/doc/hoardwell/ARK Manual.pdf" ] && head -c 5 "$root/share/doc/hoardwell/ARK Manual.pdf" | grep -q '%PDF-' ||
  problem "the manual is not a PDF"

desktop-file-validate "$root/share/applications/com.corvan.ark.desktop" || problem "desktop-file-validate failed"
appstreamcli validate --no-net "$root/share/metainfo/com.corvan.ark.metainfo.xml" || problem "appstreamcli validate failed"
for page in "$root"/share/man/man1/*.1.gz; do
  # man --warnings prints groff's warnings on standard error and still exits 0: any output fails.
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || problem "man --warnings on $(basename "$page"): $warnings"
done

# systemd-analyze checks that each command exists: the units are checked as installed, with the
# installation prefix pointed into the temporary root.
units=$work/units
mkdir -p "$units" "$work/runtime"
chmod 700 "$work/runtime"
for u in "$root"/lib/systemd/user/*; do
  sed "s|$prefix/|$root/|g" "$u" >"$units/$(basename "$u")"
done
verify=("$units/ark-backup.service" "$units/ark-backup.timer" "$units/ark-notify-failure@.service")
if [ "$has_arkctl" = 1 ]; then
  verify+=("$units/ark-check.service" "$units/ark-check.timer" "$units/ark-compact.service" "$units/ark-compact.timer")
else
  echo "check_install: arkctl is not built; ark-check.service and its timer are verified once it is"
fi
if ! out=$(XDG_RUNTIME_DIR=$work/runtime MANPATH=$root/share/man systemd-analyze --user verify "${verify[@]}" 2>&1) ||
  [ -n "$out" ]; then
  problem "systemd-analyze verify: $out"
fi
# The timers must catch up after the machine was off.
for t in ark-backup.timer ark-check.timer ark-compact.timer; do
  grep -qx 'Persistent=true' "$root/lib/systemd/user/$t" || problem "$t is not Persistent"
done
grep -q '^ExecStart=.*arkctl check --read-data=5$' "$root/lib/systemd/user/ark-check.service" ||
  problem "ark-check.service does not run arkctl check --read-data=5"

# The installed program answers without a display and without touching anything.
"$root/bin/hoardwell" --version | grep -q '^ark [0-9]' || problem "hoardwell --version did not answer"
# The scheduled backup runs arkctl, never the window program.
grep -q '^ExecStart=.*/arkctl backup' "$root/lib/systemd/user/ark-backup.service" ||
  problem "ark-backup.service does not run arkctl backup"
# The weekly compaction keeps the catalogue bounded, after a backup due at the same time, and a
# backup that finds it running waits for it.
grep -q '^ExecStart=.*/arkctl compact$' "$root/lib/systemd/user/ark-compact.service" ||
  problem "ark-compact.service does not run arkctl compact"
grep -qx 'After=ark-backup.service' "$root/lib/systemd/user/ark-compact.service" ||
  problem "ark-compact.service is not ordered after ark-backup.service"
grep -q '^ExecStart=.*/arkctl backup --wait 30$' "$root/lib/systemd/user/ark-backup.service" ||
  problem "ark-backup.service does not wait for a running compaction"
# Each completion file is read by its shell without a syntax error (where the shell is installed).
bash -n "$root/share/bash-completion/completions/arkctl" || problem "the bash completion does not parse"
if command -v zsh >/dev/null; then zsh -n "$root/share/zsh/vendor-completions/_arkctl" || problem "the zsh completion does not parse"; fi
if command -v fish >/dev/null; then fish -n "$root/share/fish/vendor_completions.d/arkctl.fish" || problem "the fish completion does not parse"; fi

if [ "$fail" = 0 ]; then
  echo "check_install: ${#expected[@]} files installed and valid"
fi
exit "$fail"
