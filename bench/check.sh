#!/usr/bin/env bash
# arkctl check --read-data of a backed-up scale-1 tree against md5sum of the store's files on every
# core (xargs -0 -n 64 -P $(nproc) md5sum), side by side, medians of 3. The store's files are read
# right before each timed run so both start from the page cache.
# Usage: bench/check.sh [SCALE [BUILD_DIR [WORK_DIR]]]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
scale=${1:-1}
build=${2:-"$here/build-rel"}
work=${3:-$(mktemp -d)}
mkdir -p "$work"
[ -f "$build/build.ninja" ] || cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target arkctl ark >/dev/null
export ARK_REGISTRY="$work/registry.ini" ARK_ERROR_REPORT="$work/ARKERR.LOG" QT_QPA_PLATFORM=offscreen
if [ ! -f "$work/store/db/Backup.db" ]; then
  bash "$here/../shared/bench/make-dataset.sh" "$work/src" "$scale" >/dev/null
  "$build/arkctl" init "$work/store" >/dev/null
  "$build/arkctl" --store "$work/store" sources add "$work/src" >/dev/null
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvan\\ARK\\Settings]\nBackupPath=%s\n' "$work/store" >"$ARK_REGISTRY"
  "$build/ark" backup >/dev/null 2>&1
fi
warm() { find "$work/store/Files" -type f -print0 | xargs -0 cat >/dev/null; }
bytes=$(find "$work/store/Files" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
timeit() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); echo "$t1 - $t0" | bc -l; }
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
ours=(); ref=()
for round in 1 2 3; do
  warm
  ours+=("$(timeit "$build/arkctl" --store "$work/store" check --read-data)")
  warm
  ref+=("$(timeit sh -c "find '$work/store/Files' -type f -print0 | xargs -0 -n 64 -P $(nproc) md5sum")")
done
o=$(median "${ours[@]}"); r=$(median "${ref[@]}")
printf 'store: %s bytes\n' "$bytes"
printf 'arkctl check --read-data: %.3f s  %.0f MB/s\n' "$o" "$(echo "$bytes / $o / 1048576" | bc -l)"
printf 'md5sum -P %s:            %.3f s  %.0f MB/s\n' "$(nproc)" "$r" "$(echo "$bytes / $r / 1048576" | bc -l)"
printf 'throughput ratio (ours / md5sum): %.2f (target >= 0.80)\n' "$(echo "$r / $o" | bc -l)"
