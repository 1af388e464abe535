#!/usr/bin/env bash
# The history of the real programs: the dashboard records a port going down,
# ends, and a second run continues the same history; then the dashboard and
# the side bar run at once on one file and leave one history without a
# repeated change. vexilor-check --history reads it back.
# usage: history_e2e.sh BIN_DIR
set -uo pipefail
bin=$1
work=$(mktemp -d /tmp/vexilor-history-XXXXXX)
x11_tools="import python3"
. "$(dirname "$0")/x11-session.sh"
start_x11

export XDG_CONFIG_HOME=$work/config
conf=$XDG_CONFIG_HOME/Tallomir/Vexilor/Vexilor.ini
mkdir -p "$(dirname "$conf")"
db=$XDG_STATE_HOME/vexilor/history.sqlite
hold_port port closed
printf '[Options]\nTimeout=200\nCheckInterval=200\n[Local]\nServer1=Listener;127.0.0.1:%s\n' \
  "$port" >"$conf"

# The listener port's changes as "state reason" lines, oldest first (0 up,
# 1 down, 2 unknown).
changes() {
  [ -f "$db" ] || return 0
  timeout 5 python3 - "$db" "$port" <<'PY'
import sqlite3, sys
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=1)
rows = db.execute("SELECT c.state, c.reason FROM changes c JOIN keys k ON k.id = c.key "
                  "WHERE k.title = 'Listener' AND k.port = ? ORDER BY c.seq", (sys.argv[2],))
for state, reason in rows:
    print(state, reason)
PY
}
states() { changes | cut -d' ' -f1 | tr -d '\n'; }
has_states() { [ "$(states)" = "$1" ]; }

run() {  # program, log: starts it, sets pid
  VEXILOR_TRACE_TICKS=1 "$bin/$1" >"$work/$2" 2>&1 &
  pid=$!
  pids+=($pid)
}
stop() { term_and_wait "$1" 5 || fail "$term_status"; }

run VexilorMetro metro1.log
metro=$pid
wait_bar "#FF0000" 10 || fail "no red board (bar $(bar)); log: $(cat "$work/metro1.log")"
wait_for 10 has_states 1 || fail "the refused port was not recorded: '$(states)'"
changes | grep -q "^1 refused$" || fail "the reason was not recorded: $(changes)"
open_port "$port"
wait_bar "#00FF00" 5 || fail "the board did not turn lime"
wait_for 10 has_states 10 || fail "the port coming up was not recorded: '$(states)'"
stop "$metro"
has_states 102 || fail "the stop was not recorded as unknown: '$(states)'"
echo "ok: the first run recorded down with its reason, up, and its stop"

# A second run continues the same key.
run VexilorMetro metro2.log
metro=$pid
wait_for 10 has_states 1020 || fail "the second run did not continue the history: '$(states)'"
echo "ok: the second run continues the same history"

# The side bar beside it, on the same file: both record, each change goes in
# once, and only the last to stop ends the port.
run Vexilor sidebar.log
bar_pid=$pid
sleep 1
kill "${port_holders[$port]}"  # the port refuses from now on
wait_for 10 has_states 10201 || fail "the port going down was not recorded once: '$(states)'"
sleep 1.5
has_states 10201 || fail "two programs wrote a change twice: '$(states)'"
stop "$bar_pid"
has_states 10201 || fail "closing the side bar ended the port the dashboard watches: '$(states)'"
stop "$metro"
has_states 102012 || fail "the last program to stop did not end the port: '$(states)'"
echo "ok: two programs at once left one history"

out=$("$bin/vexilor-check" --history --json)
rc=$?
[ "$rc" -eq 0 ] || fail "--history exit status $rc: $out"
echo "$out" | python3 -c '
import json, sys
j = json.load(sys.stdin)
port = sys.argv[1]
rows = [i for i in j["items"] if i["title"] == "Listener" and i["port"] == port]
assert len(rows) == 1, j
r = rows[0]
assert r["changes"] >= 3, r
assert r["uptimePercent"] is not None and 0 < r["uptimePercent"] < 100, r
' "$port" || fail "--history did not tell the story: $out"
echo "ok: vexilor-check --history reads it back"
