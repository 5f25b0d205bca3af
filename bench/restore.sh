#!/usr/bin/env bash
# Restore of a whole run of the benchmark tree against `cp -a` of the same tree, then the contents
# tree of 20,000 folders and a folder of 10,000 files on a window shown offscreen.
#
# Usage: bench/restore.sh [SCALE [ROUNDS]]   (defaults 1 and 3)
# Environment: ARK_BUILD (build folder, default ./build), ARK_DATASET (a tree made earlier by
# make-dataset.sh, reused instead of a new one), ARK_BENCH_TMP (work folder, default $TMPDIR or /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ARK_BUILD:-"$here/build"}
scale=${1:-1}
rounds=${2:-3}

cmake --build "$build" --target bench_restore bench_restore_tree >/dev/null
work=$(mktemp -d "${ARK_BENCH_TMP:-${TMPDIR:-/tmp}}/ark-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -n "${ARK_DATASET:-}" ]; then
  tree=$ARK_DATASET
else
  tree="$work/tree"
  bash "$here/../shared/bench/make-dataset.sh" "$tree" "$scale" >/dev/null
fi
mkdir "$work/run"
status=0
"$build/bench_restore" "$tree" "$work/run" "$rounds" || status=1
QT_QPA_PLATFORM=offscreen "$build/bench_restore_tree" 2>/dev/null || status=1
exit $status
