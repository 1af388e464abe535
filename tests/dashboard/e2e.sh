#!/usr/bin/env bash
# End-to-end test of the real dashboard under Xvfb with openbox: the state bar
# follows a port that closes and opens, an edit of the configuration is picked
# up without a restart, and a close request ends the program in order; then,
# started again, the board is grey until its first pass has ended, then red.
# usage: e2e.sh BIN_DIR
set -uo pipefail
bin=$1
work=$(mktemp -d /tmp/vexilor-e2e-XXXXXX)
. "$(dirname "$0")/x11-session.sh"
start_x11

hold_port port closed
# A first run: the configuration folder does not exist yet; the program makes
# it from the bundled sample, and must notice edits from then on.
export XDG_CONFIG_HOME=$work/config
conf=$XDG_CONFIG_HOME/Tallomir/Vexilor/Vexilor.ini

"$bin/VexilorMetro" >"$work/dashboard.log" 2>&1 &
dashboard=$!
pids+=($dashboard)
for _ in $(seq 100); do [ -s "$conf" ] && break; sleep 0.05; done
[ -s "$conf" ] || fail "the first run did not copy the sample configuration"
# The untouched sample watches nothing: its board claims nothing, grey and
# never lime.
sleep 1.5
[ "$(bar)" = "#808080" ] || fail "the board of the untouched sample is not grey (bar $(bar))"
write_conf <<INI
[Options]
Timeout=200
CheckInterval=200
[Local]
Title=Local test
Server1=Listener;127.0.0.1:$port
INI
wait_bar "#FF0000" 10 || fail "state bar not red while the port is closed (bar $(bar)); log: $(cat "$work/dashboard.log")"
echo "ok: red while the port is closed"

open_port "$port"
wait_bar "#00FF00" 5 || fail "state bar not lime after the port opened (bar $(bar))"
echo "ok: lime after the port opened"

hold_port closed closed
sed "s/^Server1=.*/&\nServer2=Closed;127.0.0.1:$closed/" "$conf" | write_conf
wait_bar "#FF0000" 5 || fail "the edited configuration was not picked up (bar $(bar))"
echo "ok: edit picked up without a restart"

wid=$(xdotool search --onlyvisible --name '^Vexilor Metro$' | head -n1)
[ -n "$wid" ] || fail "no window named Vexilor Metro"
# Its own window class, as its desktop entry's StartupWMClass names it.
class=$(xprop -id "$wid" WM_CLASS)
[ "$class" = 'WM_CLASS(STRING) = "VexilorMetro", "VexilorMetro"' ] || fail "window class: $class"
echo "ok: title and window class are the dashboard's"
xdotool windowactivate --sync "$wid" 2>/dev/null
start=$(date +%s%N)
xdotool key --clearmodifiers alt+F4
# Within a second; a sanitizer build on a loaded machine gets three (its exit
# alone, the leak check, may take a good part of one).
limit=${VEXILOR_CLOSE_LIMIT_S:-1}
for _ in $(seq $((limit * 50))); do kill -0 "$dashboard" 2>/dev/null || break; sleep 0.02; done
kill -0 "$dashboard" 2>/dev/null && fail "still running $limit s after the close request"
wait "$dashboard"
rc=$?
took=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$rc" -eq 0 ] || fail "exit status $rc after the close request"
echo "ok: closed in ${took} ms with exit status 0"

# Started again: the first item hangs (a listener whose queue is full drops
# the connection attempts, so the first pass lasts the 5 s connect time-out)
# and the second is a closed port. The board must not claim anything before
# that pass has ended: grey, then red.
hold_port hanging full
hold_port gone closed
write_conf <<INI
[Options]
Timeout=5000
CheckInterval=200
[Local]
Server1=Hanging;127.0.0.1:$hanging
Server2=Closed;127.0.0.1:$gone
INI
"$bin/VexilorMetro" >"$work/dashboard2.log" 2>&1 &
dashboard=$!
pids+=($dashboard)
wait_bar "#808080" 5 || fail "state bar not grey before the first pass ended (bar $(bar))"
echo "ok: grey while nothing is checked yet"
wait_bar "#FF0000" 20 || fail "state bar not red after the first pass (bar $(bar))"
echo "ok: red once the first pass has ended"
