#!/usr/bin/env bash
# End-to-end test of the real side bar under Xvfb with openbox, on a first run:
# the strip follows a port that closes and opens, the settings menu driven with
# the pointer and keys writes and removes the autostart entry and opens the
# configuration file with the desktop's handler, an edit of the configuration
# is picked up without a restart, and the close button ends the program in order.
# usage: e2e.sh BIN_DIR
set -uo pipefail
bin=$1
work=$(mktemp -d /tmp/vexilor-sidebar-e2e-XXXXXX)
x11_tools="xdotool import"
. "$(dirname "$0")/../support/x11-session.sh"
start_x11

# The desktop's handler for files: a stand-in that records what it was asked to open.
mkdir -p "$work/fakebin"
cat >"$work/fakebin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$*" >>"$work/xdg-open.log"
SH
chmod +x "$work/fakebin/xdg-open"
export PATH=$work/fakebin:$PATH

hold_port port closed
# A first run: the configuration folder does not exist yet; the program makes
# it from the bundled sample, and must notice edits from then on.
export XDG_CONFIG_HOME=$work/config
conf=$XDG_CONFIG_HOME/Tallomir/Vexilor/Vexilor.ini
autostart=$XDG_CONFIG_HOME/autostart/Vexilor.desktop
bar_x=2  # the side bar's state bar, at the left edge of the screen
# Opens the settings menu with the Settings button (its centre at a width of
# 192 is x 132) and picks the n-th shown entry with the keyboard.
menu_open() { [ "$(xdotool search --onlyvisible --pid "$sidebar" 2>/dev/null | wc -l)" -ge 2 ]; }
menu_entry() {
  xdotool mousemove 132 11 click 1
  wait_for 5 menu_open || fail "the settings menu did not open"
  local keys=()
  for _ in $(seq "$1"); do keys+=(Down); done
  xdotool key "${keys[@]}" Return
  xdotool mousemove 600 400
}

"$bin/Vexilor" >"$work/sidebar.log" 2>&1 &
sidebar=$!
pids+=($sidebar)
wait_for 5 test -s "$conf" || fail "the first run did not copy the sample configuration"
# The untouched sample watches nothing: its board claims nothing, grey and
# never lime.
sleep 1.5
[ "$(bar)" = "#808080" ] || fail "the bar of the untouched sample is not grey (bar $(bar))"
write_conf <<INI
[Options]
Align=Left
Width=192
Timeout=200
CheckInterval=200
[Local]
Title=Local test
Server1=Listener;127.0.0.1:$port
INI
wait_bar "#FF0000" 10 || fail "state bar not red while the port is closed (bar $(bar)); log: $(cat "$work/sidebar.log")"
echo "ok: red while the port is closed"

open_port "$port"
wait_bar "#00FF00" 5 || fail "state bar not lime after the port opened (bar $(bar))"
echo "ok: lime after the port opened"

# Entries shown: 1 Edit INI file..., 2 Display errors only, 3 Autostart at login, 4 Check for new version.
menu_entry 3
wait_for 5 test -f "$autostart" || fail "no autostart entry after 'Autostart at login'; log: $(cat "$work/sidebar.log")"
program=$(readlink -f "$bin/Vexilor")
grep -q "^Exec=.*$program" "$autostart" || fail "the autostart entry does not start $program: $(cat "$autostart")"
echo "ok: autostart entry written"
menu_entry 3
wait_for 5 test ! -e "$autostart" || fail "the autostart entry is still there after unchecking"
echo "ok: autostart entry removed"

menu_entry 1
wait_for 5 grep -q "Vexilor.ini" "$work/xdg-open.log" 2>/dev/null ||
  fail "'Edit INI file...' did not start the desktop's handler; log: $(cat "$work/sidebar.log")"
grep -q "file://$conf" "$work/xdg-open.log" || fail "the handler was given $(cat "$work/xdg-open.log")"
echo "ok: the desktop's handler was asked to open the configuration file"

hold_port closed closed
sed "s/^Server1=.*/&\nServer2=Closed;127.0.0.1:$closed/" "$conf" | write_conf
wait_bar "#FF0000" 5 || fail "the edited configuration was not picked up (bar $(bar))"
echo "ok: edit picked up without a restart"

# A dock window has no close action in the window manager: the close button
# (its centre at a width of 192 is x 175) is the way to close it.
start=$(date +%s%N)
xdotool mousemove 175 11 click 1
for _ in $(seq 50); do kill -0 "$sidebar" 2>/dev/null || break; sleep 0.02; done
kill -0 "$sidebar" 2>/dev/null && fail "still running 1 s after the close button was clicked"
wait "$sidebar"
rc=$?
took=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$rc" -eq 0 ] || fail "exit status $rc after the close"
echo "ok: closed in ${took} ms with exit status 0"
