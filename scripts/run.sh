#!/usr/bin/env bash
# Sets up, builds and starts ark with the arguments given (for example: scripts/run.sh backup).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" "$here/build"
exec "$here/build/ark" "$@"
