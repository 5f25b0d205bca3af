#!/usr/bin/env bash
# Runs the digest and copy benchmark: GetFileMD5 against `openssl speed -bytes 8192 md5`, FSCopyFile
# against `cp`, on one file in the page cache, measured side by side in the same run.
# Usage: bench/md5_copy.sh [BUILD_DIR] [FILE|"" [MiB]]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build"}
shift || true
if [ ! -x "$build/bench_md5_copy" ]; then
  cmake --build "$build" --target bench_md5_copy >/dev/null
fi
command -v openssl >/dev/null || { echo "openssl is needed for the reference figure" >&2; exit 1; }
exec "$build/bench_md5_copy" "$@"
