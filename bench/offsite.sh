#!/usr/bin/env bash
# The off-site copy against rclone (Debian's rclone, S3 backend), side by side on the same gateway with
# the same parallelism (8 transfers): the first push of a backed-up tree beside `rclone copy` of its
# stored copies to a bucket of its own, and restore-store beside `rclone copy` back. Each timed run starts
# from a fresh bucket; the store's files are read right before each upload.
# Needs the gateway (scripts/offsite-gateway.sh up) and rclone (apt-get install rclone).
# Usage: bench/offsite.sh [SCALE [BUILD_DIR [WORK_DIR]]]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
scale=${1:-1}
build=${2:-"$here/build-rel"}
work=${3:-$(mktemp -d)}
mkdir -p "$work"
eval "$(bash "$here/scripts/offsite-gateway.sh" env)"
[ -f "$build/build.ninja" ] || cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target arkctl >/dev/null
export ARK_REGISTRY="$work/registry.ini" ARK_ERROR_REPORT="$work/ARKERR.LOG"
ctl() { "$build/arkctl" --store "$work/store" "$@"; }
if [ ! -f "$work/store/db/Backup.db" ]; then
  bash "${ARK_SHARED_DIR:-$here/../shared}/bench/make-dataset.sh" "$work/src" "$scale" >/dev/null
  "$build/arkctl" init "$work/store" >/dev/null
  ctl sources add "$work/src" >/dev/null
  ctl backup >/dev/null
fi
printf 'the passphrase of the benchmark\n' >"$work/pass"
chmod 600 "$work/pass"
# rclone's S3 backend fails with AWS_CA_BUNDLE set on these machines; plain http needs no bundle.
export RCLONE_CONFIG_GW_TYPE=s3 RCLONE_CONFIG_GW_PROVIDER=Ceph RCLONE_CONFIG_GW_ENDPOINT="$S3_ENDPOINT" \
  RCLONE_CONFIG_GW_ACCESS_KEY_ID="$AWS_ACCESS_KEY_ID" RCLONE_CONFIG_GW_SECRET_ACCESS_KEY="$AWS_SECRET_ACCESS_KEY"
rclone_() { env -u AWS_CA_BUNDLE rclone --transfers 8 --checkers 8 "$@"; }
warm() { find "$work/store/Files" -type f -print0 | xargs -0 cat >/dev/null; }
timeit() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N); echo "$t1 - $t0" | bc -l; }
tag=$(date +%s)
bytes=$(find "$work/store/Files" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')

rclone_ mkdir "gw:bench-rclone-$tag"
warm
ref_push=$(timeit rclone_ copy "$work/store/Files" "gw:bench-rclone-$tag/Files")
ctl offsite configure --endpoint "$S3_ENDPOINT" --bucket "bench-ark-$tag" --region "$AWS_DEFAULT_REGION" \
  --passphrase-file "$work/pass" --create-bucket >/dev/null 2>&1
warm
ours_push=$(timeit ctl offsite push)
rm -rf "$work/back-rclone" "$work/back-ark"
ref_back=$(timeit rclone_ copy "gw:bench-rclone-$tag/Files" "$work/back-rclone")
ours_back=$(timeit ctl offsite restore-store "$work/back-ark")
printf 'stored copies: %s bytes\n' "$bytes"
printf 'first push     %8.2f s   rclone copy      %8.2f s   ratio %.2f (target <= 1.3)\n' \
  "$ours_push" "$ref_push" "$(echo "$ours_push / $ref_push" | bc -l)"
printf 'restore-store  %8.2f s   rclone copy back %8.2f s   ratio %.2f (target <= 1.3)\n' \
  "$ours_back" "$ref_back" "$(echo "$ours_back / $ref_back" | bc -l)"
