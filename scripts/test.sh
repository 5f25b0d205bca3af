#!/usr/bin/env bash
# Sets up, builds and runs every test. Usage: scripts/test.sh [BUILD_DIR [extra cmake arguments...]]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build"}
shift || true
"$here/scripts/setup.sh" "$build" "$@"
# The off-site tests run against a real S3 gateway on 127.0.0.1: started here unless the caller
# (.ci/run) already did, and stopped again afterwards when it was started here.
if [ -z "${S3_ENDPOINT:-}" ]; then
  # A gateway that already serves (another suite on this machine) is used and left running.
  serving=false
  if endpoint=$(bash "$here/scripts/offsite-gateway.sh" env 2>/dev/null); then
    eval "$endpoint"
    curl -sf -o /dev/null --max-time 5 "$S3_ENDPOINT/" && serving=true
  fi
  eval "$(bash "$here/scripts/offsite-gateway.sh" up)"
  if [ "$serving" = false ]; then
    trap 'bash "$here/scripts/offsite-gateway.sh" stop >/dev/null 2>&1 || true' EXIT
  fi
fi
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600
