#!/usr/bin/env bash
# Speed of the backup and restore engine beside the tools people compare it with, all measured in
# this one run, each command alone, one after another, the median of ROUNDS runs each, the tree read
# right before every timed run (this machine evicts file pages left unread for a few seconds).
# Prints every figure as it is measured, then a table of figures, ratios and targets.
#
# Usage: bench/speed.sh [STAGE...]      stages: first unchanged change restore cores2 detected many
#                                       (default: all)
# Environment:
#   ARK_BUILD      Release build folder of this tree (default ./build-rel, configured when missing)
#   ARK_BASE       commit to compare with (default: the one recorded in bench/base-commit, else HEAD~0);
#                  built from `git archive` in the work folder; "none" skips it
#   ARK_DATASET    a tree made earlier by make-dataset.sh (default: made once, cached in the work folder)
#   ARK_BENCH_TMP  work folder (default ${TMPDIR:-/tmp}/ark-speed, kept between runs for the caches)
#   SCALE (1), ROUNDS (3), MANY_FILES (1000000), MANY_FOLDERS (10000), MANY_ROUNDS (ROUNDS)
#   ARK_TOOLS      the other backup tools measured beside ARK (default "restic borg"; "" for none)
#   ARK_DISKS      what the engine is told of the disks (default "solid": virtual disks report that
#                  they rotate, and the figures are of the whole machine); the "detected" stage runs
#                  the first backup and the re-read once more with the disks' own flags
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ARK_BUILD:-"$here/build-rel"}
scale=${SCALE:-1}
rounds=${ROUNDS:-3}
work=${ARK_BENCH_TMP:-"${TMPDIR:-/tmp}/ark-speed"}
many_files=${MANY_FILES:-1000000}
many_folders=${MANY_FOLDERS:-10000}
many_rounds=${MANY_ROUNDS:-$rounds}
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(first unchanged change restore cores2 detected many)
export ARK_DISKS=${ARK_DISKS-solid}
wants() { local s; for s in "${stages[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }
tools=${ARK_TOOLS-restic borg}
tool() { [[ " $tools " == *" $1 "* ]]; }
mkdir -p "$work"
work=$(cd "$work" && pwd)
cores=$(nproc)

# ---- reference tools, from Debian packages ----
need=()
command -v restic >/dev/null || need+=(restic)
command -v borg >/dev/null || need+=(borgbackup)
command -v rsync >/dev/null || need+=(rsync)
if [ ${#need[@]} -gt 0 ]; then
  echo "== installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null
fi
export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR="$work/restic-cache" BORG_BASE_DIR="$work/borg-base"
export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_RELOCATED_REPO_ACCESS_IS_OK=yes

# ---- builds: this tree and the code it is compared with ----
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DARK_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target bench_engine_backup bench_restore bench_make_store >/dev/null
new_backup="$build/bench_engine_backup"
new_restore="$build/bench_restore"
make_store="$build/bench_make_store"
base=${ARK_BASE:-$(cat "$here/bench/base-commit" 2>/dev/null || git -C "$here" rev-parse HEAD)}
base_backup= base_restore=
if [ "$base" != none ]; then
  base_src="$work/base-$base/src" base_build="$work/base-$base/build"
  if [ ! -x "$base_build/bench_engine_backup" ]; then
    rm -rf "$base_src" && mkdir -p "$base_src"
    git -C "$here" archive "$base" | tar -x -C "$base_src"
    cmake -S "$base_src" -B "$base_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DARK_BUILD_TESTS=OFF >/dev/null
    cmake --build "$base_build" --target bench_engine_backup bench_restore >/dev/null
  fi
  base_backup="$base_build/bench_engine_backup" base_restore="$base_build/bench_restore"
fi

# ---- the tree ----
tree=${ARK_DATASET:-"$work/tree-$scale"}
if [ ! -d "$tree" ]; then
  bash "$here/../shared/bench/make-dataset.sh" "$tree.part" "$scale" >/dev/null
  mv "$tree.part" "$tree"
fi
tree_files=$(find "$tree" -type f | wc -l)
tree_bytes=$(du -sb "$tree" | cut -f1)
echo "== tree $tree: $tree_files files, $tree_bytes bytes; $cores usable processors; base ${base:0:12}"
for flag in /sys/block/*/queue/rotational; do
  [ -r "$flag" ] && echo "   $(basename "$(dirname "$(dirname "$flag")")") reports rotational=$(cat "$flag")"
done
echo "   ARK_DISKS=${ARK_DISKS:-(unset)}"

# ---- measuring ----
warm() { find "$@" -type f -print0 | xargs -0 -r -n 256 -P 8 cat >/dev/null; }
now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A fig
# measure NAME PREP WARM CMD: ROUNDS times, PREP (untimed), a sync, WARM read, then CMD timed.
# The median is kept as fig[NAME].
measure() {
  local name=$1 prep=$2 warmdirs=$3 cmd=$4 n=${5:-$rounds} times=() r t0 t1
  for ((r = 1; r <= n; r++)); do
    eval "$prep"
    sync
    # shellcheck disable=SC2086
    [ -z "$warmdirs" ] || warm $warmdirs
    t0=$(now)
    eval "$cmd" || { echo "FAILED: $name: $cmd" >&2; exit 1; }
    t1=$(now)
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
  done
  fig[$name]=$(printf '%s\n' "${times[@]}" | median)
  printf '%-34s %9.3f s   (%s)\n' "$name" "${fig[$name]}" "${times[*]}"
}

# A store at $1 with the source $2 listed, hidden files included (cp and the others copy them too),
# nothing excluded; further KEY=VALUE options after them.
fresh_store() {
  local store=$1 source=$2
  shift 2
  rm -rf "$store"
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvan\\ARK\\Settings]\r\nBackupPath=%s\r\n' "$store" >"$store.ini"
  ARK_REGISTRY="$store.ini" ARK_ERROR_REPORT="$work/ARKERR.LOG" "$make_store" Hidden=1 System=0 \
    "Exclude=*.no-such-extension" "ExDirs=no-such-folder" "$@" "$source"
}
# ark BINARY STORE: one backup command of the store's sources, through the engine's backup job.
ark() { ARK_REGISTRY="$2.ini" ARK_ERROR_REPORT="$work/ARKERR.LOG" "$1" >/dev/null; }
setup() { sqlite3 "$1/db/Backup.db" "DELETE FROM Setup WHERE key = '$2'; INSERT INTO Setup (key, value) VALUES ('$2', '$3');"; }
md5_all() { find "$1" -type f -print0 | xargs -0 -r -n 64 -P "$(nproc)" md5sum >/dev/null; }
peak_rss() { /usr/bin/time -f "%M" -o "$work/rss" "$@" >/dev/null && awk '{ printf "%.1f", $1 / 1024 }' "$work/rss"; }

out="$work/out" store="$work/store" repo="$work/repo"
if wants first; then
  echo "== first backup"
  measure "cp -a && sync" "rm -rf $out" "$tree" "cp -a $tree $out && sync"
  rm -rf "$out"
  tool restic && measure "restic backup (fresh repo)" "rm -rf $repo; restic init -q --repo $repo >/dev/null" "$tree" \
    "restic backup -q --repo $repo $tree >/dev/null && sync"
  tool borg && measure "borg create (fresh repo)" "rm -rf $repo; borg init -e none $repo" "$tree" \
    "borg create $repo::a $tree && sync"
  rm -rf "$repo"
  measure "ark first backup" "fresh_store $store $tree" "$tree" "ark $new_backup $store"
  [ -z "$base_backup" ] || measure "base first backup" "fresh_store $store $tree" "$tree" "ark $base_backup $store"
fi

if wants unchanged; then
  echo "== unchanged second backup"
  # An up-to-date copy of hard links: rsync compares each file's size and time on both sides as it
  # would with copies, and the copy takes no room.
  rm -rf "$out" && cp -al "$tree" "$out" && sync
  measure "rsync -a (unchanged)" "" "$tree" "rsync -a $tree/ $out/"
  rm -rf "$out"
  measure "md5sum on every core" "" "$tree" "md5_all $tree"
  fresh_store "$store" "$tree" && warm "$tree" && ark "$new_backup" "$store"
  measure "ark unchanged (reuse)" "" "$tree" "ark $new_backup $store"
  setup "$store" Reread 1
  measure "ark unchanged (re-read)" "" "$tree" "ark $new_backup $store"
  if [ -n "$base_backup" ]; then
    fresh_store "$store" "$tree" && warm "$tree" && ark "$base_backup" "$store"
    measure "base unchanged" "" "$tree" "ark $base_backup $store"
  fi
fi

if wants change; then
  echo "== second backup after 1% of the files changed"
  ctree="$work/tree-changing"
  rm -rf "$ctree" && cp -a "$tree" "$ctree"
  fresh_store "$store" "$ctree" && warm "$ctree" && ark "$new_backup" "$store"
  measure "ark unchanged (changing tree)" "" "$ctree" "ark $new_backup $store"
  seed=0
  change() { seed=$((seed + 1)); python3 "$here/bench/change_files.py" "$ctree" "$seed" 0.01 "$work/changed" >/dev/null; }
  measure "ark after 1% changed" "change" "$ctree" "ark $new_backup $store"
  measure "cp of the changed files" "rm -rf $out; mkdir -p $out" "$ctree" \
    "xargs -0 -a $work/changed cp --parents -t $out && sync"
  rm -rf "$out" "$ctree"
fi

if wants restore; then
  echo "== whole-run restore"
  restore_fig() {  # restore_fig LABEL BINARY VERIFY
    mkdir -p "$work/restore"
    rm -rf "$work/restore"/*
    "$2" "$tree" "$work/restore" "$rounds" "$3" | tee "$work/restore.out" | sed 's/^/  /'
    fig["$1"]=$(awk '/^median:/ { print $7 }' "$work/restore.out")
    fig["cp for $1"]=$(awk '/^median:/ { print $4 }' "$work/restore.out")
    rm -rf "$work/restore"
  }
  restore_fig "ark restore" "$new_restore" 0
  restore_fig "ark restore (On Restore)" "$new_restore" 1
  [ -z "$base_restore" ] || restore_fig "base restore" "$base_restore" 0
fi

if wants cores2; then
  echo "== on 2 cores (taskset -c 0,1)"
  two="taskset -c 0,1"
  measure "2 cores: cp -a" "rm -rf $out" "$tree" "$two cp -a $tree $out"
  # ARK's run ends only when its copies are on the disk; cp's ends with them in memory.
  measure "2 cores: cp -a && sync" "rm -rf $out" "$tree" "$two cp -a $tree $out && sync"
  rm -rf "$out"
  measure "2 cores: md5sum" "" "$tree" "$two bash -c 'find $tree -type f -print0 | xargs -0 -n 64 -P \$(nproc) md5sum >/dev/null'"
  measure "2 cores: ark first backup" "fresh_store $store $tree" "$tree" "$two env ARK_REGISTRY=$store.ini ARK_ERROR_REPORT=$work/ARKERR.LOG $new_backup >/dev/null"
  measure "2 cores: ark unchanged" "" "$tree" "$two env ARK_REGISTRY=$store.ini ARK_ERROR_REPORT=$work/ARKERR.LOG $new_backup >/dev/null"
  if [ -n "$base_backup" ]; then
    measure "2 cores: base first backup" "fresh_store $store $tree" "$tree" "$two env ARK_REGISTRY=$store.ini ARK_ERROR_REPORT=$work/ARKERR.LOG $base_backup >/dev/null"
    measure "2 cores: base unchanged" "" "$tree" "$two env ARK_REGISTRY=$store.ini ARK_ERROR_REPORT=$work/ARKERR.LOG $base_backup >/dev/null"
  fi
fi

if wants detected; then
  echo "== as the disks report themselves (ARK_DISKS unset)"
  measure "detected: ark first backup" "fresh_store $store $tree" "$tree" "env -u ARK_DISKS ARK_REGISTRY=$store.ini ARK_ERROR_REPORT=$work/ARKERR.LOG $new_backup >/dev/null"
  setup "$store" Reread 1
  measure "detected: ark unchanged (re-read)" "" "$tree" "env -u ARK_DISKS ARK_REGISTRY=$store.ini ARK_ERROR_REPORT=$work/ARKERR.LOG $new_backup >/dev/null"
fi

if wants many; then
  mtree="$work/many-$many_files"
  if [ ! -d "$mtree" ]; then
    echo "== making $many_files files in $many_folders folders"
    python3 "$here/bench/make_many.py" "$mtree.part" "$many_files" "$many_folders" && mv "$mtree.part" "$mtree"
  fi
  echo "== $many_files small files ($(du -sb "$mtree" | cut -f1) bytes)"
  measure "many: cp -a && sync" "rm -rf $out" "$mtree" "cp -a $mtree $out && sync" "$many_rounds"
  measure "many: rsync -a (unchanged)" "" "$mtree" "rsync -a $mtree/ $out/" "$many_rounds"
  rm -rf "$out"
  tool restic && measure "many: restic backup (fresh repo)" "rm -rf $repo; restic init -q --repo $repo >/dev/null" "$mtree" \
    "restic backup -q --repo $repo $mtree >/dev/null && sync" "$many_rounds"
  rm -rf "$repo"
  measure "many: ark first backup" "fresh_store $store $mtree" "$mtree" \
    "fig[many_first_rss]=\$(peak_rss env ARK_REGISTRY=$store.ini ARK_ERROR_REPORT=$work/ARKERR.LOG $new_backup)" "$many_rounds"
  measure "many: ark unchanged" "" "$mtree" \
    "fig[many_again_rss]=\$(peak_rss env ARK_REGISTRY=$store.ini ARK_ERROR_REPORT=$work/ARKERR.LOG $new_backup)" "$many_rounds"
  echo "peak resident memory: first backup ${fig[many_first_rss]} MiB, unchanged ${fig[many_again_rss]} MiB"
  fig[many_bytes]=$(du -sb "$mtree" | cut -f1)
  rm -rf "$store"
fi
rm -rf "$store" "$store.ini"

# ---- the table ----
f() { echo "${fig[$1]:-}"; }
row() {  # row FIGURE-LABEL VALUE REFERENCE-LABEL REFERENCE LIMIT SIXTEEN-CORE-TARGET
  local label=$1 value=$2 rlabel=$3 ref=$4 limit=$5 sixteen=${6:-0} ratio verdict
  if [ -z "$value" ] || [ -z "$ref" ]; then return; fi
  ratio=$(awk -v a="$value" -v b="$ref" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
  if [ "$sixteen" = 1 ] && [ "$cores" -lt 16 ]; then
    verdict="not measured ($cores processors)"
  elif [ -z "$limit" ]; then
    verdict=""
  elif awk -v r="$ratio" -v l="$limit" 'BEGIN { exit !(r <= l) }'; then
    verdict="met (<= $limit)"
  else
    verdict="MISSED (<= $limit)"
  fi
  printf '| %-30s | %9s s | %-34s | %9s s | %6s | %s\n' "$label" "$value" "$rlabel" "$ref" "$ratio" "$verdict"
}
sum() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "") print ""; else printf "%.3f", a + b }'; }
echo
echo "== figures (medians of $rounds; $cores usable processors; tree $tree_files files, $tree_bytes bytes)"
printf '| %-30s | %11s | %-34s | %11s | %6s | %s\n' figure time reference time ratio target
row "first backup" "$(f 'ark first backup')" "cp -a && sync" "$(f 'cp -a && sync')" 1.1 1
row "first backup" "$(f 'ark first backup')" "restic backup" "$(f 'restic backup (fresh repo)')" 0.4 1
row "first backup" "$(f 'ark first backup')" "borg create" "$(f 'borg create (fresh repo)')" "" 1
row "first backup" "$(f 'ark first backup')" "base first backup" "$(f 'base first backup')" "" 0
row "unchanged, digest reuse" "$(f 'ark unchanged (reuse)')" "rsync -a" "$(f 'rsync -a (unchanged)')" 1.5 1
row "unchanged, re-read" "$(f 'ark unchanged (re-read)')" "md5sum on every core" "$(f 'md5sum on every core')" 1.3 1
row "unchanged, digest reuse" "$(f 'ark unchanged (reuse)')" "base unchanged" "$(f 'base unchanged')" "" 0
row "after 1% changed" "$(f 'ark after 1% changed')" "unchanged + cp of changed" \
  "$(sum "$(f 'ark unchanged (changing tree)')" "$(f 'cp of the changed files')")" 1.5 1
row "whole-run restore" "$(f 'ark restore')" "cp -a && sync" "$(f 'cp for ark restore')" 1.0 1
row "restore, On Restore" "$(f 'ark restore (On Restore)')" "cp -a && sync" "$(f 'cp for ark restore (On Restore)')" 1.3 1
row "whole-run restore" "$(f 'ark restore')" "base restore" "$(f 'base restore')" "" 0
row "2 cores: first backup" "$(f '2 cores: ark first backup')" "cp -a + md5sum (2 cores)" \
  "$(sum "$(f '2 cores: cp -a')" "$(f '2 cores: md5sum')")" 1.3 0
row "2 cores: first backup" "$(f '2 cores: ark first backup')" "cp -a && sync + md5sum (2 cores)" \
  "$(sum "$(f '2 cores: cp -a && sync')" "$(f '2 cores: md5sum')")" 1.1 0
row "2 cores: first backup" "$(f '2 cores: ark first backup')" "base (2 cores)" "$(f '2 cores: base first backup')" 1.05 0
row "2 cores: unchanged" "$(f '2 cores: ark unchanged')" "base (2 cores)" "$(f '2 cores: base unchanged')" 1.05 0
row "detected disks: first backup" "$(f 'detected: ark first backup')" "cp -a && sync" "$(f 'cp -a && sync')" "" 0
row "detected disks: re-read" "$(f 'detected: ark unchanged (re-read)')" "md5sum on every core" "$(f 'md5sum on every core')" "" 0
row "detected disks: re-read" "$(f 'detected: ark unchanged (re-read)')" "re-read, ARK_DISKS=solid" "$(f 'ark unchanged (re-read)')" 1.2 0
row "detected disks: first backup" "$(f 'detected: ark first backup')" "first backup, ARK_DISKS=solid" "$(f 'ark first backup')" 1.2 0
row "many: first backup" "$(f 'many: ark first backup')" "cp -a && sync" "$(f 'many: cp -a && sync')" "" 0
row "many: first backup" "$(f 'many: ark first backup')" "restic backup" "$(f 'many: restic backup (fresh repo)')" "" 0
row "many: unchanged" "$(f 'many: ark unchanged')" "rsync -a" "$(f 'many: rsync -a (unchanged)')" 1.5 0
if [ -n "$(f many_first_rss)" ]; then
  awk -v a="$(f many_first_rss)" -v b="$(f many_again_rss)" 'BEGIN { printf "| many: peak resident memory  | first %s MiB, unchanged %s MiB | target < 300 MiB: %s\n", a, b, (a < 300 && b < 300) ? "met" : "MISSED" }'
fi
if [ -n "$(f 'many: ark unchanged')" ] && [ -n "$(f 'ark unchanged (reuse)')" ]; then
  awk -v m="$(f 'many: ark unchanged')" -v mf="$many_files" -v mb="$(f many_bytes)" \
      -v s="$(f 'ark unchanged (reuse)')" -v sf="$tree_files" -v sb="$tree_bytes" 'BEGIN {
    printf "| unchanged re-run per file     | scale tree %.1f us/file (%.2f s/GB) | many-file tree %.1f us/file (%.2f s/GB)\n",
      s / sf * 1e6, s / sb * 1e9, m / mf * 1e6, m / mb * 1e9 }'
fi
