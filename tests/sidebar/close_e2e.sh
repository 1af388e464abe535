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

# Starts the side bar on $conf, waits until its state bar shows a colour,
# then ends it with SIGTERM: it must exit with status 0 within a second.
term_when() {  # colour, when
  "$bin/Vexilor" >"$work/sidebar.log" 2>&1 &
  local sidebar=$!
  wait_bar "$1" 10 || fail "$2: the bar is $(bar), not $1; log: $(cat "$work/sidebar.log")"
  kill -TERM "$sidebar"
  expect_exit_0 "$sidebar" "SIGTERM $2"
  echo "ok: SIGTERM $2"
}

# An include from a listener that never answers: it alone would take 10 s.
# The window is shown and painted grey meanwhile.
hold_port hang_port silent
printf '[Options]\nAlign=Left\n[A]\nImport1=http://127.0.0.1:%s/more.txt\n' "$hang_port" >"$conf"
term_when "#808080" "during a first load that waits for an include"

hold_port port open
printf '[Options]\nCheckInterval=200\n[Local]\nServer1=Listener;127.0.0.1:%s\n' "$port" >"$conf"
term_when "#00FF00" "while running"
