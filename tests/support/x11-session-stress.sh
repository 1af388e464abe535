#!/usr/bin/env bash
# Proves the window test session under load: starts N sessions (default 60),
# three at a time, while every core is kept busy, and reports how many became
# ready (Xvfb with openbox and the work area published). Not run by CI: it
# takes a few minutes.
# usage: tests/support/x11-session-stress.sh [N]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
total=${1:-60}
results=$(mktemp -d /tmp/vexilor-x11-stress-XXXXXX)

# Load: one busy loop per core, plus one, for the whole run.
load=()
for _ in $(seq $(($(nproc) + 1))); do
  (while :; do :; done) &
  load+=($!)
done
trap 'kill "${load[@]}" 2>/dev/null; rm -rf "$results"' EXIT

one_session() {  # number
  (
    work=$(mktemp -d /tmp/vexilor-x11-stress-s-XXXXXX)
    . "$here/x11-session.sh"
    start_x11
    echo ready
  ) >"$results/$1" 2>&1
}

started=$(date +%s)
for ((i = 1; i <= total; i += 3)); do
  for ((k = i; k < i + 3 && k <= total; ++k)); do one_session "$k" & done
  wait $(jobs -p | grep -vxF -f <(printf '%s\n' "${load[@]}"))
done
ready=$(grep -lx ready "$results"/* | wc -l)
echo "$ready of $total sessions ready ($(($(date +%s) - started)) s, $(nproc) cores busy)"
for f in "$results"/*; do grep -qx ready "$f" || { echo "session $(basename "$f"):"; cat "$f"; }; done
[ "$ready" -eq "$total" ]
