#!/usr/bin/env bash
# Runs a window test program under its own Xvfb with openbox; skipped (77)
# where they are missing.
# usage: x11.sh TEST_PROGRAM [ARGS...]
set -uo pipefail
for tool in Xvfb openbox xprop xwininfo; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed (scripts/setup.sh installs it)"
    exit 77
  fi
done

work=$(mktemp -d /tmp/vexilor-x11-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
if [ ! -s "$work/display" ]; then
  echo "FAIL: Xvfb did not start: $(cat "$work/xvfb.log")"
  exit 1
fi
export DISPLAY=:$(head -n1 "$work/display")
# openbox with its default settings, whatever the user's own are.
XDG_CONFIG_HOME=$work/config openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
# Ready once it has announced itself and published the work area.
for _ in $(seq 100); do
  xprop -root _NET_WORKAREA 2>/dev/null | grep -q ' = ' && break
  sleep 0.05
done
xprop -root _NET_WORKAREA 2>/dev/null | grep -q ' = ' || { echo "FAIL: openbox did not start"; exit 1; }

export QT_QPA_PLATFORM=xcb
"$@"
