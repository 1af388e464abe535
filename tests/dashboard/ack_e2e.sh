#!/usr/bin/env bash
# Acknowledging with the real programs: a refused port makes the dashboard
# red; `vexilor-check --ack` from the command line turns its state bar lime
# within a pass while the row stays amber; the side bar (the other program,
# started after the dashboard ended) sees it too; `--unack` makes it red
# again. Then the port comes up, which ends the acknowledgement, and goes
# down again, which is red and a desktop notification again.
# usage: ack_e2e.sh BIN_DIR
set -uo pipefail
bin=$1
work=$(mktemp -d /tmp/vexilor-ack-XXXXXX)
x11_tools="import convert dbus-daemon dbus-monitor"
. "$(dirname "$0")/x11-session.sh"
start_x11

# A session bus with nobody owning the notification service: the monitor
# sees every notification the programs send.
dbus-daemon --session --nofork --print-address >"$work/bus-address" 2>"$work/bus.log" &
pids+=($!)
wait_for 5 test -s "$work/bus-address" || fail "dbus-daemon did not start: $(cat "$work/bus.log")"
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus-address")
dbus-monitor --session "member='Notify'" >"$work/notify.log" 2>&1 &
pids+=($!)
notices() { grep -c "string \"$1\"" "$work/notify.log"; }

export XDG_CONFIG_HOME=$work/config
conf=$XDG_CONFIG_HOME/Tallomir/Vexilor/Vexilor.ini
mkdir -p "$(dirname "$conf")"
hold_port port closed
printf '[Options]\nNotify=1\nAlign=Left\nTimeout=200\nCheckInterval=200\n[Local]\nServer1=Listener;127.0.0.1:%s\n' \
  "$port" >"$conf"

run() {  # program, log: starts it, sets pid
  "$bin/$1" >"$work/$2" 2>&1 &
  pid=$!
  pids+=($pid)
}
stop() { term_and_wait "$1" 5 || fail "$term_status"; }
check() { "$bin/vexilor-check" "$@" >"$work/check.out" 2>&1; }
# Whether the screen shows the acknowledged colour anywhere on the board.
amber_shown() {
  import -window root -depth 8 "$work/shot.png" 2>/dev/null &&
    convert "$work/shot.png" -unique-colors txt:- 2>/dev/null | grep '#FFBF00' >/dev/null
}

run VexilorMetro metro1.log
metro=$pid
wait_bar "#FF0000" 10 || fail "no red board (bar $(bar)); log: $(cat "$work/metro1.log")"
check --ack Local/Listener:"$port" --note "box in repair" ||
  fail "--ack failed: $(cat "$work/check.out")"
wait_bar "#00FF00" 5 || fail "the state bar did not turn lime after --ack (bar $(bar))"
amber_shown || fail "the acknowledged row is not amber"
check || fail "the checker does not count the acknowledged port apart: $(cat "$work/check.out")"
grep -q "1 acknowledged" "$work/check.out" || fail "no acknowledged count: $(cat "$work/check.out")"
echo "ok: --ack from the command line turned the running board lime, the row amber"

stop "$metro"
bar_x=2  # the side bar's state bar, at the left edge of the screen
run Vexilor sidebar.log
side=$pid
wait_bar "#00FF00" 10 ||
  fail "the side bar is $(bar), not lime, after the dashboard ended; log: $(cat "$work/sidebar.log")"
amber_shown || fail "the acknowledged row is not amber in the side bar"
echo "ok: the other program, started later, keeps the acknowledgement"

check --unack Local/Listener:"$port" || fail "--unack failed: $(cat "$work/check.out")"
wait_bar "#FF0000" 5 || fail "--unack did not turn the side bar red: $(bar)"
echo "ok: --unack makes it red again"

check --ack Local/Listener:"$port" || fail "--ack failed: $(cat "$work/check.out")"
wait_bar "#00FF00" 5 || fail "the second --ack did not turn the side bar lime: $(bar)"
open_port "$port"
acks_gone() { check --acks && ! grep -q "Listener" "$work/check.out"; }
wait_for 5 acks_gone || fail "the port came up and the acknowledgement stayed: $(cat "$work/check.out")"
down_notices=$(notices "Local/Listener down: $port refused")
more_notices() { [ "$(notices "Local/Listener down: $port refused")" -gt "$down_notices" ]; }
kill "${port_holders[$port]}"  # the port refuses again
wait_bar "#FF0000" 5 || fail "down again after the acknowledgement ended, but not red: $(bar)"
wait_for 15 more_notices ||
  fail "no notification for going down again: $(grep -A4 Notify "$work/notify.log")"
stop "$side"
echo "ok: up ends the acknowledgement; down again is red and notified"
