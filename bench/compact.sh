#!/usr/bin/env bash
# Builds and runs the compaction benchmark: a store of 25k, 50k and 100k stored copies (30% orphans,
# ten runs, 1,000,000 Files rows at 100k), timed by bench_compact.
# Usage: bench/compact.sh [BUILD_DIR [WORK_DIR [MAX_N]]]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build"}
work=${2:-}
[ -f "$build/build.ninja" ] || cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_compact >/dev/null
if [ -n "$work" ]; then
  exec "$build/bench_compact" "$work" "${3:-100000}"
else
  exec "$build/bench_compact"
fi
