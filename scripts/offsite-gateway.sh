#!/usr/bin/env bash
# The S3 gateway the off-site tests run against: a one-node Ceph cluster with its RADOS gateway on
# 127.0.0.1, made by ceph-rgw.sh of the shared folder beside the repository (../shared/offsite).
# Usage: scripts/offsite-gateway.sh up|stop|env
#   up    installs its Debian packages when missing, starts the gateway (creating it the first time)
#         and prints the shell exports of its endpoint and keys
#   stop  stops its daemons
#   env   prints the exports only
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# ../shared beside the repository; a git worktree finds it beside its main checkout.
find_script() {
    local candidates=("${ARK_SHARED_DIR:-}" "$here/../shared")
    local common
    if common=$(git -C "$here" rev-parse --path-format=absolute --git-common-dir 2>/dev/null); then
        candidates+=("$(dirname "$common")/../shared")
    fi
    for d in "${candidates[@]}"; do
        [ -n "$d" ] && [ -f "$d/offsite/ceph-rgw.sh" ] && { echo "$d/offsite/ceph-rgw.sh"; return 0; }
    done
    echo "offsite-gateway: ceph-rgw.sh not found in ../shared/offsite (set ARK_SHARED_DIR)" >&2
    return 1
}

install_packages() {
    local packages=(ceph-mon ceph-osd ceph-mgr radosgw ceph-common uuid-runtime curl python3)
    local missing=() p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "offsite-gateway: installing ${missing[*]}" >&2
    $sudo apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

script=$(find_script)
case "${1:-}" in
    up)
        install_packages
        # Already serving (a second suite in the same CI run): leave it as it is.
        eval "$(bash "$script" env)"
        if curl -sf -o /dev/null --max-time 5 "$S3_ENDPOINT/"; then
            bash "$script" env
            exit 0
        fi
        # The gateway's own log lines go to standard error; standard output carries the exports only.
        bash "$script" up >&2
        bash "$script" env
        ;;
    stop) bash "$script" stop ;;
    env) bash "$script" env ;;
    *) sed -n '2,8p' "$0" >&2; exit 2 ;;
esac
