#!/usr/bin/env bash
# `ark backup` as a whole process against the engine alone (bench_engine_backup) on the benchmark
# tree, side by side: each round backs the tree up into a fresh store once with each, in alternating
# order, with the tree read right before every timed run (this machine evicts file pages left unread
# for a few seconds). Prints every time, the medians, and the median of the rounds' own ratios (each
# round's two runs are back to back, so slow phases of the machine hit both); fails when that ratio
# shows `ark backup` taking more than 5% longer than the engine.
#
# Usage: bench/ark_backup.sh [SCALE [ROUNDS]]   (defaults 1 and 3)
# Environment: ARK_BUILD (build folder, default ./build), ARK_DATASET (a tree made earlier by
# make-dataset.sh, reused instead of a new one), ARK_BENCH_TMP (work folder, default $TMPDIR or /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ARK_BUILD:-"$here/build"}
scale=${1:-1}
rounds=${2:-3}
limit=1.05

cmake --build "$build" --target ark arkctl bench_engine_backup >/dev/null
ark="$build/ark"
arkctl="$build/arkctl"
engine="$build/bench_engine_backup"

work=$(mktemp -d "${ARK_BENCH_TMP:-${TMPDIR:-/tmp}}/ark-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -n "${ARK_DATASET:-}" ]; then
  tree=$ARK_DATASET
else
  tree="$work/tree"
  bash "$here/../shared/bench/make-dataset.sh" "$tree" "$scale" >/dev/null
fi
store="$work/store"
export ARK_REGISTRY="$work/registry.ini"
export ARK_ERROR_REPORT="$work/ARKERR.LOG"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvan\\ARK\\Settings]\r\nBackupPath=%s\r\n' "$store" >"$ARK_REGISTRY"

# A fresh store holding the tree as its one source (an unattended run never creates a store).
fresh_store() {
  rm -rf "$store"
  "$arkctl" init "$store" >/dev/null
  "$arkctl" --store "$store" sources add "$tree" >/dev/null
  sync
}

# Runs one timed backup ("ark" or "engine") and prints its wall time and its CPU time (user +
# system) in seconds.
timed_run() {
  fresh_store
  find "$tree" -type f -print0 | xargs -0 cat >/dev/null
  local TIMEFORMAT='%R %U %S'
  if [ "$1" = ark ]; then
    { time "$ark" backup >/dev/null 2>&1; } 2>"$work/time"
  else
    { time "$engine" >/dev/null 2>&1; } 2>"$work/time"
  fi
  local runs
  runs=$(sqlite3 "$store/db/Backup.db" "SELECT count(*) FROM Backups;")
  [ "$runs" = 1 ] || { echo "$1: the run left $runs runs in the catalogue" >&2; exit 1; }
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$work/time"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

files=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
echo "tree: $tree ($files files, $bytes bytes), $rounds rounds"
ark_times=() engine_times=() ark_cpu=() engine_cpu=() round_ratios=()
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then order=(ark engine); else order=(engine ark); fi
  for kind in "${order[@]}"; do
    read -r t cpu < <(timed_run "$kind")
    printf 'round %d  %-6s %8.3f s   cpu %7.3f s\n' "$r" "$kind" "$t" "$cpu"
    if [ "$kind" = ark ]; then
      ark_times+=("$t") ark_cpu+=("$cpu")
    else
      engine_times+=("$t") engine_cpu+=("$cpu")
    fi
  done
  round_ratios+=("$(awk -v a="${ark_times[-1]}" -v e="${engine_times[-1]}" 'BEGIN { printf "%.4f", a / e }')")
done

ark_median=$(printf '%s\n' "${ark_times[@]}" | median)
engine_median=$(printf '%s\n' "${engine_times[@]}" | median)
ark_cpu_median=$(printf '%s\n' "${ark_cpu[@]}" | median)
engine_cpu_median=$(printf '%s\n' "${engine_cpu[@]}" | median)
median_ratio=$(awk -v a="$ark_median" -v e="$engine_median" 'BEGIN { printf "%.4f", a / e }')
ratio=$(printf '%s\n' "${round_ratios[@]}" | median)
cpu_ratio=$(awk -v a="$ark_cpu_median" -v e="$engine_cpu_median" 'BEGIN { printf "%.4f", a / e }')
rate=$(awk -v b="$bytes" -v a="$ark_median" 'BEGIN { printf "%.1f", b / a / 1024000 }')
printf 'median wall  ark backup %.3f s   engine %.3f s   ratio of medians %s   ark %s MB/s\n' \
  "$ark_median" "$engine_median" "$median_ratio" "$rate"
printf 'median cpu   ark backup %.3f s   engine %.3f s   ratio %s\n' "$ark_cpu_median" "$engine_cpu_median" "$cpu_ratio"
printf 'round ratios %s   median %s (limit %s)\n' "${round_ratios[*]}" "$ratio" "$limit"
if awk -v r="$ratio" -v l="$limit" 'BEGIN { exit !(r > l) }'; then
  echo "FAIL: ark backup is more than 5% slower than the engine"
  exit 1
fi
echo "PASS"
