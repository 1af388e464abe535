#!/usr/bin/env bash
# Configures and builds into a build folder.
# usage: scripts/build.sh [BUILD_DIR] [SANITIZE] [extra cmake arguments...]
#   SANITIZE: "", address or thread
#   BUILD_TARGET (environment): build only this target (default: all)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
san=${2:-}
shift $(( $# > 2 ? 2 : $# ))
cmake -S "$root" -B "$dir" -G Ninja -DVEXILOR_SANITIZE="$san" "$@" >/dev/null
cmake --build "$dir" --parallel "$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
