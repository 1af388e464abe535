#!/usr/bin/env bash
# The real dashboard with Notify=1 on a session bus that hangs (its daemon
# stopped): a port goes down, so a notification is due, and the window goes
# on painting; SIGTERM ends it with status 0 at once. Then a start while the
# bus is stopped: the board shows and SIGTERM ends it the same way. The bus
# stays stopped throughout.
# usage: notify_bus_e2e.sh BIN_DIR
set -uo pipefail
bin=$1
work=$(mktemp -d /tmp/vexilor-bus-XXXXXX)
x11_tools="import xdotool dbus-daemon"
. "$(dirname "$0")/x11-session.sh"
start_x11

dbus-daemon --session --nofork --print-address >"$work/bus-address" 2>"$work/bus.log" &
bus=$!
pids+=($bus)
wait_for 5 test -s "$work/bus-address" || fail "dbus-daemon did not start: $(cat "$work/bus.log")"
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus-address")

export XDG_CONFIG_HOME=$work/config
conf=$XDG_CONFIG_HOME/Tallomir/Vexilor/Vexilor.ini
mkdir -p "$(dirname "$conf")"
hold_port port open
printf '[Options]\nNotify=1\nTimeout=200\nCheckInterval=200\n[Local]\nServer1=Listener;127.0.0.1:%s\n' \
  "$port" >"$conf"
VEXILOR_TRACE_TICKS=1 "$bin/VexilorMetro" >"$work/metro.log" 2>&1 &
metro=$!
pids+=($metro)
# A program that hangs would not end on cleanup's SIGTERM either.
die() { kill -KILL "$metro" 2>/dev/null; fail "$*; log: $(cat "$work/metro.log" | grep -v '^paint$')"; }
wait_bar "#00FF00" 10 || die "no lime board (bar $(bar))"

kill -STOP "$bus"
kill "${port_holders[$port]}"  # the listener ends: the port refuses from now on
wait_bar "#FF0000" 5 || die "the board did not turn red once the port went down (bar $(bar))"
echo "ok: the change painted while its notification waits on the stopped bus"

paints() { grep -c '^paint$' "$work/metro.log"; }
before=$(paints)
painted_since() { [ "$(paints)" -gt "$before" ]; }
wid=$(xdotool search --onlyvisible --name '^Vexilor Metro$' | head -n1)
[ -n "$wid" ] || die "no window named Vexilor"
# Escape shows the bottom bar and hides it again; the board paints where it was.
timeout 5 xdotool windowactivate --sync "$wid" key --clearmodifiers Escape 2>/dev/null
sleep 0.2
timeout 5 xdotool key --clearmodifiers Escape 2>/dev/null
wait_for 3 painted_since || die "no paint after the bottom bar came and went"
echo "ok: still painting"

term_and_wait "$metro" 3 || die "$term_status"
echo "ok: SIGTERM ended it with status 0 while the bus is stopped"

# Started while the bus hangs: nothing of the desktop's may wait on it.
VEXILOR_TRACE_TICKS=1 "$bin/VexilorMetro" >"$work/metro.log" 2>&1 &
metro=$!
pids+=($metro)
wait_bar "#FF0000" 10 || die "no board when started on a stopped bus (bar $(bar))"
grep -q "session bus does not answer" "$work/metro.log" || die "the stopped bus was not said"
term_and_wait "$metro" 3 || die "$term_status (started on a stopped bus)"
echo "ok: started on a stopped bus, the board showed and SIGTERM ended it"
kill -CONT "$bus"
