#!/usr/bin/env bash
# A user's months in one run: a seeded tree of many small files, and each night 1% of its files
# rewritten, 0.2% added and 0.1% deleted, then `arkctl backup` (backup limit LIMIT, compaction on
# the schedule of the weekly timer) beside `restic backup` and `rsync -a` into an up-to-date copy,
# in the same loop, the tree read right before each timed run. Prints a row per night (times,
# catalogue and safety copy sizes, what the safety copy's update wrote beside what the night added
# to the catalogue), then the bytes per file per run of every table and index (dbstat), the time
# of `arkctl runs` and `forecast` on the last catalogue, and draws the nights as a PNG.
#
# Usage: bench/longevity.sh [NIGHTS]            (default 60)
# Environment:
#   ARK_BUILD      build folder (default ./build-rel, configured as a Release build when missing)
#   ARK_BENCH_TMP  work folder (default ${TMPDIR:-/tmp}/ark-longevity; the tree is made again each run)
#   FILES (200000), SEED (1), LIMIT (30), COMPACT_EVERY (7: nights between compactions)
#   REFERENCES     "restic rsync" (default), or fewer
#   START          first night (default 1); above 1 the work folder of an earlier run goes on from there
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ARK_BUILD:-"$here/build-rel"}
nights=${1:-60}
work=${ARK_BENCH_TMP:-"${TMPDIR:-/tmp}/ark-longevity"}
files=${FILES:-200000}
seed=${SEED:-1}
limit=${LIMIT:-30}
compact_every=${COMPACT_EVERY:-7}
references=${REFERENCES-restic rsync}
start=${START:-1}
export ARK_DISKS=${ARK_DISKS-solid}
mkdir -p "$work"
work=$(cd "$work" && pwd)

need=()
command -v restic >/dev/null || need+=(restic)
command -v rsync >/dev/null || need+=(rsync)
command -v gnuplot >/dev/null || need+=(gnuplot-nox)
command -v sqlite3 >/dev/null || need+=(sqlite3)
if [ ${#need[@]} -gt 0 ]; then
  echo "== installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null
fi
export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR="$work/restic-cache"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DARK_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target arkctl bench_make_store >/dev/null
arkctl="$build/arkctl"

tree="$work/tree" store="$work/store" repo="$work/repo" copy="$work/copy"
db="$store/db/Backup.db"
export ARK_REGISTRY="$store.ini" ARK_ERROR_REPORT="$work/ARKERR.LOG"
rows="$work/longevity.tsv"
if [ "$start" -le 1 ]; then
  rm -rf "$tree" "$store" "$repo" "$copy" "$store.ini"
  echo "== making the tree ($files files, seed $seed)"
  python3 "$here/bench/longevity_tree.py" make "$tree" "$seed" "$files"
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvan\\ARK\\Settings]\r\nBackupPath=%s\r\n' "$store" >"$store.ini"
  "$build/bench_make_store" Hidden=1 System=0 "Exclude=*.no-such-extension" "ExDirs=no-such-folder" \
    "MaxBackups=$limit" "$tree"
  for r in $references; do
    case $r in
      restic) restic init -q --repo "$repo" >/dev/null ;;
      rsync) mkdir -p "$copy" ;;
    esac
  done
  printf 'night\tark_s\tcompact_s\trestic_s\trsync_s\tdb_MB\tcopy_MB\tcopy_written_MB\tdb_added_MB\n' >"$rows"
elif [ ! -f "$store.ini" ] || [ ! -f "$rows" ]; then
  echo "longevity: START=$start needs the work folder of an earlier run in $work" >&2
  exit 2
fi

warm() { find "$tree" -type f -print0 | xargs -0 -r -n 256 -P 4 cat >/dev/null; }
# seconds COMMAND...: the wall time of one run of the command, which must succeed.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l | xargs printf '%.2f'
}
mb() { echo "$1 / 1048576" | bc -l | xargs printf '%.1f'; }
file_size() { stat -c %s "$1" 2>/dev/null || echo 0; }
# The bytes of pages in use in the catalogue (its free pages are no growth).
used_bytes() {
  sqlite3 "$db" "SELECT (p.page_count - f.freelist_count) * s.page_size
    FROM pragma_page_count AS p, pragma_freelist_count AS f, pragma_page_size AS s"
}
# What the last job's update of the safety copy wrote (its record of clean ends says).
# (0 when the record does not say, so that a record of another shape costs the column, not the run.)
copy_written() {
  local w
  w=$(sed -n 's/^written \([0-9]*\) .*/\1/p' "$store/db/job.state" 2>/dev/null | head -1)
  echo "${w:-0}"
}
ark_backup() {
  local rc=0
  "$arkctl" --quiet backup >"$work/ark.out" 2>&1 || rc=$?
  [ $rc -eq 0 ] || { echo "arkctl backup ended with $rc:"; cat "$work/ark.out"; } >&2
  [ $rc -eq 0 ] || [ $rc -eq 3 ]
}

printf '%5s %8s %9s %8s %8s %9s %9s %11s %10s\n' night "ARK s" "compact s" "restic s" "rsync s" "db MB" "copy MB" \
  "copy wr MB" "added MB"
previous_used=0
[ "$start" -le 1 ] || previous_used=$(used_bytes)
for night in $(seq "$start" "$nights"); do
  [ "$night" -eq 1 ] || python3 "$here/bench/longevity_tree.py" night "$tree" "$seed" "$night" >/dev/null
  warm
  t_ark=$(seconds ark_backup)
  written=$(copy_written)
  t_compact=-
  if [ $((night % compact_every)) -eq 0 ]; then
    t_compact=$(seconds "$arkctl" --quiet compact)
    written=$((written + $(copy_written)))
  fi
  t_restic=- t_rsync=-
  for r in $references; do
    warm
    case $r in
      restic) t_restic=$(seconds restic backup -q --repo "$repo" "$tree") ;;
      rsync) t_rsync=$(seconds rsync -a --delete "$tree/" "$copy/") ;;
    esac
  done
  used=$(used_bytes)
  added=$((used > previous_used ? used - previous_used : 0))
  previous_used=$used
  db_bytes=$(($(file_size "$db") + $(file_size "$db-journal") + $(file_size "$db-wal")))
  printf '%d\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$night" "$t_ark" "$t_compact" "$t_restic" "$t_rsync" "$(mb "$db_bytes")" \
    "$(mb "$(file_size "$db.last")")" "$(mb "$written")" "$(mb "$added")" >>"$rows"
  printf '%5d %8s %9s %8s %8s %9s %9s %11s %10s\n' "$night" "$t_ark" "$t_compact" "$t_restic" "$t_rsync" \
    "$(mb "$db_bytes")" "$(mb "$(file_size "$db.last")")" "$(mb "$written")" "$(mb "$added")"
done

echo "== bytes per file per run of every table and index (dbstat; $(sqlite3 "$db" 'SELECT count(*) FROM Files') Files rows, $(sqlite3 "$db" 'SELECT count(*) FROM Backups') runs)"
sqlite3 -separator ' ' "$db" "SELECT name, SUM(pgsize), printf('%.1f', SUM(pgsize) * 1.0 / (SELECT count(*) FROM Files))
  FROM dbstat GROUP BY name ORDER BY SUM(pgsize) DESC" | awk '{ printf "%-24s %12d bytes %8s bytes per file per run\n", $1, $2, $3 }'
echo "== listings on the last catalogue"
listing() { "$arkctl" "$@" >/dev/null; }
echo "arkctl runs:     $(seconds listing runs) s"
echo "arkctl forecast: $(seconds listing forecast) s"

png="$work/longevity.png"
gnuplot <<PLOT
set terminal pngcairo size 1100,600
set output "$png"
set datafile separator "\t"
set datafile missing "-"
set key autotitle columnhead left top
set xlabel "night"
set ylabel "seconds"
set y2label "catalogue MB"
set y2tics
set title "ARK beside restic and rsync, $files files, limit $limit, compaction every $compact_every nights"
plot "$rows" using 1:2 with linespoints title "arkctl backup", \
     "$rows" using 1:4 with linespoints title "restic backup", \
     "$rows" using 1:5 with linespoints title "rsync -a", \
     "$rows" using 1:6 axes x1y2 with lines dashtype 2 title "catalogue MB"
PLOT
echo "== rows in $rows, picture in $png"
