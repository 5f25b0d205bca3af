#!/usr/bin/env bash
# A copy of a real tree (default /usr/share/doc: links, modes, hard links as the system installed
# them) backed up with arkctl and restored to another folder, compared entry by entry with the
# original (bench_treecmp: kind, mode, owner, times, link targets, digests, attributes, ACLs,
# hard-link groups, allocated blocks), with the time of each step beside `cp -a` of the same tree.
#
# Usage: bench/faithful_restore.sh [TREE]
# Environment: ARK_BUILD (build folder, default ./build), ARK_BENCH_TMP (work folder, default
# $TMPDIR or /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ARK_BUILD:-"$here/build"}
origin=${1:-/usr/share/doc}

cmake --build "$build" --target arkctl bench_treecmp >/dev/null
work=$(mktemp -d "${ARK_BENCH_TMP:-${TMPDIR:-/tmp}}/ark-faithful-XXXXXX")
trap 'rm -rf "$work"' EXIT
export ARK_REGISTRY="$work/registry.ini" ARK_ERROR_REPORT="$work/ARKERR.LOG"
arkctl() { "$build/arkctl" --store "$work/store" "$@"; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# The machines evict pages left unread for a few seconds: each timed step reads its tree first.
warm() { find "$1" -type f -print0 | xargs -0 -r cat >/dev/null 2>&1 || true; }

# The tree to back up is a copy, so that nothing changes it while it is read.
cp -a "$origin" "$work/tree"
files=$(find "$work/tree" -type f | wc -l)
links=$(find "$work/tree" -type l | wc -l)
size=$(du -sh "$work/tree" | cut -f1)

warm "$work/tree"
t0=$(now); cp -a "$work/tree" "$work/cp-a"; sync; t1=$(now)
cpa=$(elapsed "$t0" "$t1")

"$build/arkctl" init "$work/store" >/dev/null
arkctl sources add "$work/tree" >/dev/null
python3 - "$work/store/db/Backup.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO Setup (key, value) VALUES ('Hidden', '1'), ('System', '1')")
db.commit()
PY
warm "$work/tree"
t0=$(now); arkctl --quiet backup; t1=$(now)
backup=$(elapsed "$t0" "$t1")
run=$(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('SELECT max(bid) FROM Backups').fetchone()[0])" "$work/store/db/Backup.db")
warm "$work/store/Files"
t0=$(now); arkctl restore "$run" --to "$work/out" >/dev/null; t1=$(now)
restore=$(elapsed "$t0" "$t1")

owners=()
[ "$(id -u)" = 0 ] || owners=(--no-owners)
status=0
"$build/bench_treecmp" "${owners[@]}" "$work/tree" "$work/out" >"$work/differences" || status=1
printf 'tree: %s (%s files, %s links, %s)\n' "$origin" "$files" "$links" "$size"
printf '%-28s %8.2f s\n' "cp -a (and sync)" "$cpa"
printf '%-28s %8.2f s  (%s x cp -a)\n' "arkctl backup" "$backup" "$(ratio "$backup" "$cpa")"
printf '%-28s %8.2f s  (%s x cp -a)\n' "arkctl restore --to" "$restore" "$(ratio "$restore" "$cpa")"
printf 'differences after restore: %s\n' "$(tail -1 "$work/differences")"
[ $status = 0 ] || head -20 "$work/differences"
exit $status
