#!/usr/bin/env bash
# Two real side bars with configurations of their own on the same edge, under
# Xvfb with openbox: the second stands beside the first, the work area loses
# both widths, and for 10 s neither bar nor the work area moves while openbox
# stays all but idle. A third start with the first bar's file (spelt
# differently) raises the first: it ends with status 0 after one line saying
# so, and no window of its own ever reaches the window manager.
# usage: two_bars_e2e.sh BIN_DIR
set -uo pipefail
bin=$1
work=$(mktemp -d /tmp/vexilor-two-bars-XXXXXX)
x11_tools="xdotool xwininfo"
. "$(dirname "$0")/../support/x11-session.sh"
logs() { for f in "$work"/bar-*.log; do echo "$f:"; cat "$f"; done; }
fail() {
  echo "FAIL: $*"
  logs
  exit 1
}
start_x11

workarea() { xprop -root _NET_WORKAREA 2>/dev/null | sed -n 's/.*= *//p' | cut -d, -f1-4 | tr -d ' '; }
geometry() {
  xwininfo -id "$1" 2>/dev/null | awk '/Absolute upper-left X/ {x = $NF} /Absolute upper-left Y/ {y = $NF}
    /Width:/ {w = $NF} /Height:/ {h = $NF} END {print x "," y "," w "," h}'
}
is_workarea() { [ "$(workarea)" = "$1" ]; }
is_geometry() { [ "$(geometry "$1")" = "$2" ]; }
clients() { xprop -root _NET_CLIENT_LIST 2>/dev/null | sed -n 's/.*# *//p'; }
# openbox's CPU time so far, in clock ticks: utime + stime of /proc/PID/stat
# (fields 14 and 15, counted after the command name's closing parenthesis).
cpu_ticks() { sed 's/.*) //' "/proc/$x11_openbox/stat" | awk '{print $12 + $13}'; }
wait_for 5 is_workarea 0,0,1280,800 || fail "openbox did not publish the work area ($(workarea))"

# Starts a side bar on its own configuration; sets the variable to its window.
start_bar() {  # variable, name, width
  mkdir -p "$work/$2"
  printf '[Options]\nAlign=Left\nWidth=%s\n' "$3" >"$work/$2/Vexilor.ini"
  "$bin/Vexilor" --config "$work/$2/Vexilor.ini" >"$work/bar-$2.log" 2>&1 &
  local pid=$! window=
  pids+=($pid)
  for _ in $(seq 100); do
    window=$(xdotool search --all --onlyvisible --pid "$pid" --name '^Vexilor$' 2>/dev/null | head -n1)
    [ -n "$window" ] && break
    sleep 0.05
  done
  [ -n "$window" ] || fail "no window of the side bar on $2"
  printf -v "$1" '%s' "$window"
}

start_bar first a 150
wait_for 5 is_workarea 150,0,1130,800 || fail "the first bar: work area $(workarea)"
wait_for 2 is_geometry "$first" 0,0,150,800 || fail "the first bar at $(geometry "$first")"
start_bar second b 120
wait_for 5 is_workarea 270,0,1010,800 || fail "the second bar: work area $(workarea)"
wait_for 2 is_geometry "$second" 150,0,120,800 || fail "the second bar at $(geometry "$second")"
echo "ok: the second bar stands beside the first; the work area lost both widths"

# -- 10 s of looks every half second: nothing moves, openbox stays idle.
before=$(cpu_ticks)
for sample in $(seq 20); do
  sleep 0.5
  now="$(geometry "$first") $(geometry "$second") $(workarea)"
  [ "$now" = "0,0,150,800 150,0,120,800 270,0,1010,800" ] ||
    fail "look $sample: bars and work area $now"
done
used=$(($(cpu_ticks) - before))
limit=$(($(getconf CLK_TCK) / 2))
[ "$used" -lt "$limit" ] || fail "openbox used $used clock ticks of CPU in 10 s (limit $limit)"
echo "ok: 10 s steady side by side; openbox used $used of $limit ticks"

# -- A third start with the first bar's file raises the first and ends.
list=$(clients)
xprop -root -spy _NET_CLIENT_LIST >"$work/client-lists" 2>&1 &
spy=$!
pids+=($spy)
out=$(cd "$work/b" && timeout 10 "$bin/Vexilor" --config ../a/./Vexilor.ini 2>&1)
rc=$?
sleep 0.5 # a window made at the end would be listed by now
kill "$spy"
[ "$rc" -eq 0 ] || fail "the third start: exit status $rc: $out"
want="Vexilor is already running on $DISPLAY for $(readlink -f "$work/a/Vexilor.ini"): raised it."
[ "$out" = "$want" ] || fail "the third start said \"$out\", expected \"$want\""
[ -s "$work/client-lists" ] || fail "xprop did not follow the client list"
grep -v -F -x "_NET_CLIENT_LIST(WINDOW): window id # $list" "$work/client-lists" &&
  fail "the client list changed during the third start (before: $list)"
[ "$(clients)" = "$list" ] || fail "the client list is $(clients), was $list"
[ "$(geometry "$first") $(geometry "$second")" = "0,0,150,800 150,0,120,800" ] ||
  fail "after the third start: bars at $(geometry "$first") $(geometry "$second")"
echo "ok: a third start with the first bar's file said \"$out\" and made no window"
