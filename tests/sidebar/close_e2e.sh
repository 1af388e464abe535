#!/usr/bin/env bash
# The real side bar ends within a second with status 0 on SIGTERM: while its
# first load waits for an include that never answers (its window shown and
# painted meanwhile), and while it runs.
# usage: close_e2e.sh BIN_DIR
set -uo pipefail
bin=$1
work=$(mktemp -d /tmp/vexilor-sidebar-close-XXXXXX)
x11_tools="import"
. "$(dirname "$0")/../support/x11-session.sh"
start_x11

export XDG_CONFIG_HOME=$work/config
conf=$XDG_CONFIG_HOME/Tallomir/Vexilor/Vexilor.ini
mkdir -p "$(dirname "$conf")"
bar_x=2  # the side bar's state bar, at the left edge of the screen

# An include from a listener that never answers: it alone would take 10 s.
hang_port=$("$bin/tcp-listen" free)
"$bin/tcp-listen" "$hang_port" silent &
pids+=($!)
printf '[Options]\nAlign=Left\n[A]\nImport1=http://127.0.0.1:%s/more.txt\n' "$hang_port" >"$conf"
"$bin/Vexilor" >"$work/sidebar.log" 2>&1 &
sidebar=$!
wait_bar "#808080" 5 || fail "no grey side bar while the first load waits (bar $(bar)); log: $(cat "$work/sidebar.log")"
kill -TERM "$sidebar"
expect_exit_0 "$sidebar" "SIGTERM during the first load"
echo "ok: shown during a hanging first load, SIGTERM ended it"

port=$("$bin/tcp-listen" free)
"$bin/tcp-listen" "$port" &
pids+=($!)
printf '[Options]\nCheckInterval=200\n[Local]\nServer1=Listener;127.0.0.1:%s\n' "$port" >"$conf"
"$bin/Vexilor" >"$work/sidebar.log" 2>&1 &
sidebar=$!
wait_bar "#00FF00" 10 || fail "no lime side bar (bar $(bar)); log: $(cat "$work/sidebar.log")"
kill -TERM "$sidebar"
expect_exit_0 "$sidebar" "SIGTERM while running"
echo "ok: SIGTERM while running"
