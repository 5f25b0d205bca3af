#!/usr/bin/env bash
# The off-site copy against rclone (Debian's rclone, S3 backend), side by side in one run on the same
# gateway with the same parallelism (8 transfers), ROUNDS rounds (default 3), medians printed:
#   first push          beside `rclone copy` of the store's stored copies to a bucket of its own;
#   push after a change (a seeded 1% of the files rewritten, then `arkctl backup` without a push)
#                       beside `rclone copy --files-from` of just the stored copies that backup added,
#                       with --no-traverse (no bucket listing);
#   restore-store       beside `rclone copy` of the stored copies back.
# Each round starts from fresh buckets (removed at its end, the gateway's garbage collected), the two
# sides alternate step by step, and each copy back is removed at once. The store's files are read
# right before each upload.
# Needs the gateway (scripts/offsite-gateway.sh up; BASE and PORT_BASE pick a private one) and rclone
# (apt-get install rclone).
# Usage: bench/offsite.sh [SCALE [BUILD_DIR [WORK_DIR [ROUNDS]]]]
set -euo pipefail
trap 'echo "bench/offsite.sh: line $LINENO failed (exit $?)" >&2' ERR
here=$(cd "$(dirname "$0")/.." && pwd)
scale=${1:-1}
build=${2:-"$here/build-rel"}
work=${3:-$(mktemp -d)}
rounds=${4:-3}
mkdir -p "$work"
eval "$(bash "$here/scripts/offsite-gateway.sh" env)"
[ -f "$build/build.ninja" ] || cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target arkctl >/dev/null
export ARK_REGISTRY="$work/registry.ini" ARK_ERROR_REPORT="$work/ARKERR.LOG"
ctl() { "$build/arkctl" --store "$work/store" "$@"; }
if [ ! -f "$work/store/db/Backup.db" ]; then
  # ../shared beside the repository (beside the main checkout when this is a worktree of it).
  shared=${ARK_SHARED_DIR:-$(cd "$(git -C "$here" rev-parse --git-common-dir)/../.." && pwd)/shared}
  bash "$shared/bench/make-dataset.sh" "$work/src" "$scale" >/dev/null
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
warm() { find "$work/store/Files" "$work/store/db" -type f -print0 | xargs -0 cat >/dev/null; }
timeit() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >"$work/last.out" 2>&1 || { echo "failed: $*" >&2; cat "$work/last.out" >&2; exit 1; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
copies() { (cd "$work/store/Files" && find . -type f -printf '%P\n' | sort); }
# The gateway frees deleted objects' space only in its garbage collection, hours later by default.
gc() { radosgw-admin ${BASE:+-c "$BASE/ceph.conf"} gc process --include-all >/dev/null 2>&1 || true; }

declare -a ours_push ref_push ours_change ref_change ours_back ref_back change_bytes change_sent catalogue_sent
for round in $(seq 1 "$rounds"); do
  tag="$(date +%s)-$round"
  rclone_ mkdir "gw:bench-rclone-$tag"
  ctl offsite configure --endpoint "$S3_ENDPOINT" --bucket "bench-ark-$tag" --region "$AWS_DEFAULT_REGION" \
    --passphrase-file "$work/pass" --create-bucket >/dev/null 2>&1
  # The first push of the store as it is, both sides.
  warm
  ref_push+=("$(timeit rclone_ copy "$work/store/Files" "gw:bench-rclone-$tag/Files")")
  warm
  ours_push+=("$(timeit ctl offsite push)")
  # A seeded 1% of the files rewritten and backed up, without the push after it (the passphrase file
  # is away, so that push fails before it sends anything); then the changed objects pushed.
  copies >"$work/before.list"
  python3 "$here/bench/change_files.py" "$work/src" "$round" 0.01 "$work/changed.list" >/dev/null
  mv "$work/pass" "$work/pass.away"
  ctl backup >/dev/null 2>&1 || true
  mv "$work/pass.away" "$work/pass"
  copies >"$work/after.list"
  comm -13 "$work/before.list" "$work/after.list" >"$work/new.list"
  change_bytes+=("$(cd "$work/store/Files" && tr '\n' '\0' <"$work/new.list" | xargs -0 -r stat -c %s | awk '{s+=$1} END {print s+0}')")
  warm
  ref_change+=("$(timeit rclone_ copy --no-traverse --files-from "$work/new.list" "$work/store/Files" "gw:bench-rclone-$tag/Files")")
  warm
  ours_change+=("$(timeit ctl offsite push)")
  change_sent+=("$(sed -n 's/.*complete: \([0-9]*\) objects sent (\([0-9]*\) bytes).*/\1 copies, \2 bytes in all/p' "$work/last.out" | tail -1)")
  # The store back, both sides, each copy removed at once.
  rm -rf "$work/back-rclone" "$work/back-ark"
  ref_back+=("$(timeit rclone_ copy "gw:bench-rclone-$tag/Files" "$work/back-rclone")")
  rm -rf "$work/back-rclone"
  ours_back+=("$(timeit ctl offsite restore-store "$work/back-ark" --passphrase-file "$work/pass")")
  rm -rf "$work/back-ark"
  rclone_ purge "gw:bench-rclone-$tag" >/dev/null 2>&1 || echo "bucket bench-rclone-$tag not removed" >&2
  rclone_ purge "gw:bench-ark-$tag" >/dev/null 2>&1 || echo "bucket bench-ark-$tag not removed" >&2
  gc
  printf 'round %d: first push %.2f / %.2f   after 1%% %.2f / %.2f (%s, rclone %s bytes)   restore %.2f / %.2f  (ours / rclone, s)\n' \
    "$round" "${ours_push[-1]}" "${ref_push[-1]}" "${ours_change[-1]}" "${ref_change[-1]}" "${change_sent[-1]}" \
    "${change_bytes[-1]}" "${ours_back[-1]}" "${ref_back[-1]}"
done

bytes=$(find "$work/store/Files" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
catalogue=$(stat -c %s "$work/store/db/Backup.db")
mp=$(median "${ours_push[@]}") rp=$(median "${ref_push[@]}")
mc=$(median "${ours_change[@]}") rc=$(median "${ref_change[@]}")
mb=$(median "${ours_back[@]}") rb=$(median "${ref_back[@]}")
printf 'stored copies: %s bytes, catalogue %s bytes; %d rounds, medians\n' "$bytes" "$catalogue" "$rounds"
printf 'first push     %8.2f s   rclone copy               %8.2f s   ratio %.2f (target <= 1.3)\n' \
  "$mp" "$rp" "$(echo "$mp / $rp" | bc -l)"
printf 'push after 1%%  %8.2f s   rclone copy --files-from  %8.2f s   ratio %.2f (target <= 1.5)\n' \
  "$mc" "$rc" "$(echo "$mc / $rc" | bc -l)"
printf 'restore-store  %8.2f s   rclone copy back          %8.2f s   ratio %.2f (target <= 1.3)\n' \
  "$mb" "$rb" "$(echo "$mb / $rb" | bc -l)"
