#!/usr/bin/env bash
# The real dashboard always ends within a second with status 0: on a close
# request or SIGTERM while a reload-error box is open, and on SIGTERM while
# its first load waits for includes that never answer.
# usage: close_e2e.sh BIN_DIR
set -uo pipefail
bin=$1
work=$(mktemp -d /tmp/vexilor-close-XXXXXX)
. "$(dirname "$0")/x11-session.sh"
start_x11

export XDG_CONFIG_HOME=$work/config
conf=$XDG_CONFIG_HOME/Tallomir/Vexilor/Vexilor.ini
mkdir -p "$(dirname "$conf")"
hold_port port open

# Starts the program on a readable file, then replaces it in one rename with
# one it refuses (larger than 16 MiB, sparse): the reload fails and its error
# box opens. (A removed file would come back from the template at once.)
start_with_box() {
  rm -rf "$conf" "$conf.poke"
  printf '[Options]\nCheckInterval=200\n[Local]\nServer1=Listener;127.0.0.1:%s\n' "$port" >"$conf"
  "$bin/VexilorMetro" >"$work/metro.log" 2>&1 &
  metro=$!
  wait_bar "#00FF00" 10 || fail "no lime board (bar $(bar)); log: $(cat "$work/metro.log")"
  truncate -s 17M "$conf.big" && mv "$conf.big" "$conf"
  for _ in $(seq 100); do [ "$(windows)" -ge 2 ] && return 0; sleep 0.1; done
  fail "no error box after the reload failed (windows: $(windows))"
}

start_with_box
wid=$(xdotool search --onlyvisible --name '^Vexilor Metro$' | head -n1)
# The board is the first window; activate it and ask its window manager to close it.
for w in $(xdotool search --onlyvisible --name '^Vexilor Metro$'); do
  geom=$(xdotool getwindowgeometry "$w" | grep -o 'Geometry: [0-9x]*')
  [ "$geom" = "Geometry: 1280x800" ] && wid=$w
done
xdotool windowactivate --sync "$wid" key --clearmodifiers alt+F4 2>/dev/null
expect_exit_0 "$metro" "close request with the error box open"
echo "ok: close request with the error box open"

start_with_box
kill -TERM "$metro"
expect_exit_0 "$metro" "SIGTERM with the error box open"
echo "ok: SIGTERM with the error box open"

# Three includes to a listener that never accepts: each would take 10 s.
hold_port hang_port silent
rm -rf "$conf"
for g in A B C; do printf '[%s]\nImport1=http://127.0.0.1:%s/more.txt\n' "$g" "$hang_port"; done >"$conf"
"$bin/VexilorMetro" >"$work/metro.log" 2>&1 &
metro=$!
for _ in $(seq 50); do [ "$(windows)" -ge 1 ] && break; sleep 0.1; done
[ "$(windows)" -ge 1 ] || fail "no window while the first load waits"
wait_bar "#808080" 5 || fail "no grey board painted while the first load waits (bar $(bar))"
kill -TERM "$metro"
expect_exit_0 "$metro" "SIGTERM during the first load"
echo "ok: window shown during a hanging first load, SIGTERM ended it"
