#!/usr/bin/env bash
# arkctl ls RUN PATH, versions PATH and forecast --limit N on a catalogue of 1,000,000 Files rows
# (1,000 runs of one source, 1,000 files each in 50 folders of 20), with the listing index that
# backup and compact create. Medians of 3 whole-process runs. Targets: ls and versions < 50 ms,
# forecast < 5 s.
# Usage: bench/listing.sh [BUILD_DIR [WORK_DIR]]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build-rel"}
work=${2:-$(mktemp -d)}
mkdir -p "$work"
[ -f "$build/build.ninja" ] || cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target arkctl >/dev/null
export ARK_REGISTRY="$work/registry.ini" ARK_ERROR_REPORT="$work/ARKERR.LOG"
store="$work/store"
if [ ! -f "$store/db/Backup.db" ]; then
  "$build/arkctl" init "$store" >/dev/null
  python3 - "$store/db/Backup.db" <<'PY'
import sqlite3, sys, hashlib
db = sqlite3.connect(sys.argv[1])
src = "/home/ann"
db.execute("INSERT INTO Sources (source) VALUES (?)", (src,))
for run in range(1, 1001):
    db.execute("INSERT INTO Backups (bid, source, datebk) VALUES (?, ?, '01/01/2020 10:00:00')", (run, src))
    paths = [(run, src + "/")] + [(run, f"{src}/d{d:02}/") for d in range(50)]
    db.executemany("INSERT INTO Paths (bid, path) VALUES (?, ?)", paths)
    rows = []
    for d in range(50):
        for f in range(20):
            # one file in ten changes every run, the others every hundred runs
            gen = run if f % 10 == 0 else run // 100
            md5 = hashlib.md5(f"{d}/{f}/{gen}".encode()).hexdigest()
            path = f"{src}/d{d:02}/"
            rows.append((run, md5, path, f"{path}f{f:02}.txt", f"/s/{md5}.ARK", str(1000 + f)))
    db.executemany("INSERT INTO Files (bid, md5, path, file, backup, size) VALUES (?, ?, ?, ?, ?, ?)", rows)
db.execute("CREATE INDEX IF NOT EXISTS IDX_Paths_bid_path ON Paths (bid, path)")
db.commit()
PY
fi
ms() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null; t1=$(date +%s%N); echo $(((t1 - t0) / 1000000)); }
median() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
run() {
  local name=$1; shift
  local a=() ; for i in 1 2 3; do a+=("$(ms "$build/arkctl" --store "$store" "$@")"); done
  printf '%-32s %6s ms\n' "$name" "$(median "${a[@]}")"
}
"$build/arkctl" --store "$store" versions /home/ann/d07/f03.txt >/dev/null  # page cache
run "ls 500 /home/ann/d07 (20 files)" ls 500 /home/ann/d07
run "ls 500 /home/ann (50 folders)" ls 500 /home/ann
run "versions /home/ann/d07/f03.txt" versions /home/ann/d07/f03.txt
run "forecast --limit 3" forecast --limit 3
run "arkctl --version (process start)" --version
