#!/usr/bin/env bash
# Backup benchmark: makes the deterministic tree (cached per scale), then times a first and an
# unchanged second backup beside cp -a and md5sum, and the peak memory of a 100,000-file run.
# Usage: bench/backup.sh [SCALE] [BUILD_DIR] [WORK_DIR] [LIMITS...]
# LIMITS tune the digests computed ahead (see bench/backup.cpp), e.g. --threads 2 --ahead-mib 128.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
scale=${1:-1}
build=${2:-"$here/build"}
work=${3:-"${TMPDIR:-/tmp}/ark-bench-backup"}
shift $(( $# < 3 ? $# : 3 ))
dataset_script="$here/../shared/bench/make-dataset.sh"

cmake --build "$build" --target bench_backup >/dev/null
tree="$work/tree-$scale"
if [ ! -d "$tree" ]; then
  mkdir -p "$work"
  bash "$dataset_script" "$tree" "$scale"
fi
echo "== tree: $tree (scale $scale)"
"$build/bench_backup" "$@" "$tree" "$work/run"
echo "== 100,000 files"
"$build/bench_backup" "$@" --many 100000 "$work/run"
