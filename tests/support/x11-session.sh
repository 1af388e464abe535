# Sourced by the window test scripts: a display of their own under Xvfb with
# openbox (its default settings, whatever the user's own are; its process id
# in x11_openbox), a runtime folder of their own, clean-up of
# everything they start (add process ids to `pids`), fail() and the waits
# and looks they share.
# Needs: $work (a fresh folder). x11_tools: further tools the script needs
# (bar() needs import).
# Exits 77 (skipped) when a tool is missing.
for tool in Xvfb openbox xprop ${x11_tools:-}; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed (scripts/setup.sh installs it)"
    exit 77
  fi
done

pids=()
cleanup() {
  # SIGCONT as well: a process the test stopped takes its SIGTERM only then.
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; kill -CONT "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A display numbered by the server, ready once openbox has published the
# work area; Qt then runs on it (xcb). Xvfb runs with -noreset: by default it
# resets whenever its last client leaves, and drops a client that connects
# meanwhile, so a readiness probe that came and went could cost openbox its
# connection ("Failed to open the display"). One client (xprop -spy) stays
# connected for the whole wait and reports the work area as openbox sets it.
# A pair that fails is stopped and started once more; a second failure ends
# the test with both logs.
start_x11() {
  x11_try 1 || { x11_stop_pair; x11_try 2; } || {
    local why=$x11_failure
    x11_stop_pair
    fail "$why; Xvfb's log: $(cat "$work"/xvfb.*.log); openbox's log: $(cat "$work"/openbox.*.log 2>/dev/null)"
  }
  kill "$x11_spy" 2>/dev/null
  export QT_QPA_PLATFORM=xcb
  # A private runtime folder of the test's own: the side bar's lock files
  # and sockets stay in it and go with it.
  export XDG_RUNTIME_DIR=$work/runtime
  export XDG_STATE_HOME=$work/state
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
}

x11_try() {  # attempt number; sets x11_failure when it returns false
  local n=$1
  : >"$work/display"
  exec 5>"$work/display"
  Xvfb -displayfd 5 -noreset -screen 0 "${x11_screen:-1280x800x24}" -nolisten tcp >"$work/xvfb.$n.log" 2>&1 &
  x11_xvfb=$!
  exec 5>&-
  pids+=($x11_xvfb)
  for _ in $(seq 400); do
    [ -s "$work/display" ] && break
    kill -0 "$x11_xvfb" 2>/dev/null || break
    sleep 0.05
  done
  if ! [ -s "$work/display" ]; then
    x11_failure="Xvfb did not start (attempt $n)"
    return 1
  fi
  export DISPLAY=:$(head -n1 "$work/display")
  xprop -root -spy >"$work/spy.$n" 2>&1 &
  x11_spy=$!
  pids+=($x11_spy)
  XDG_CONFIG_HOME=$work/openbox-config openbox >"$work/openbox.$n.log" 2>&1 &
  x11_openbox=$!
  pids+=($x11_openbox)
  for _ in $(seq 600); do
    grep '^_NET_WORKAREA(CARDINAL) = ' "$work/spy.$n" >/dev/null && return 0
    if ! kill -0 "$x11_openbox" 2>/dev/null; then
      x11_failure="openbox ended before it published the work area (attempt $n)"
      return 1
    fi
    if ! kill -0 "$x11_xvfb" 2>/dev/null; then
      x11_failure="Xvfb ended before openbox published the work area (attempt $n)"
      return 1
    fi
    if ! kill -0 "$x11_spy" 2>/dev/null; then
      x11_failure="xprop lost the display: $(cat "$work/spy.$n") (attempt $n)"
      return 1
    fi
    sleep 0.05
  done
  x11_failure="openbox did not publish the work area within 30 s (attempt $n)"
  return 1
}

x11_stop_pair() {
  kill "$x11_spy" "$x11_openbox" "$x11_xvfb" 2>/dev/null
  wait "$x11_spy" "$x11_openbox" "$x11_xvfb" 2>/dev/null
}

# Holds a port of 127.0.0.1 for the rest of the script in a state (open,
# silent or closed) and puts its number in the variable; open_port PORT opens
# a port held closed.
declare -A port_holders
hold_port() {  # variable, state
  local out pid
  out=$(mktemp "$work/port.XXXXXX")
  "${tcp_listen:-$bin/tcp-listen}" "$2" >"$out" &
  pid=$!
  pids+=($pid)
  for _ in $(seq 200); do [ -s "$out" ] && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
  [ -s "$out" ] || fail "tcp-listen $2 did not start"
  port_holders[$(head -n1 "$out")]=$pid
  printf -v "$1" '%s' "$(head -n1 "$out")"
}
open_port() { kill -USR1 "${port_holders[$1]}"; }

# Sends SIGTERM to a program and waits up to `seconds` for it to end; true
# when it ended with status 0. On false, `term_status` says what happened.
term_and_wait() {  # pid, seconds
  kill -TERM "$1"
  for _ in $(seq $(($2 * 20))); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$1" 2>/dev/null; then
    term_status="still running $2 s after SIGTERM"
    return 1
  fi
  wait "$1"
  local rc=$?
  term_status="exit status $rc after SIGTERM"
  [ "$rc" -eq 0 ]
}

wait_for() {  # seconds, command...
  local tries=$(($1 * 20))
  shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.05; done
  return 1
}

# Colour of the state bar (at x bar_x, default 5, y 400 of the screen), as #RRGGBB.
bar() { import -window root -crop "1x1+${bar_x:-5}+400" -depth 8 txt:- 2>/dev/null | grep -o '#[0-9A-F]\{6\}' | head -n1; }
wait_bar() {  # colour, seconds
  local want=$1 tries=$(( $2 * 10 ))
  for _ in $(seq "$tries"); do [ "$(bar)" = "$want" ] && return 0; sleep 0.1; done
  return 1
}

# Waits until the state bar shows a result (red or lime, not grey or nothing
# yet): the first load is done and the program follows its file.
wait_first_result() {  # seconds
  local tries=$(($1 * 10)) c
  for _ in $(seq "$tries"); do
    c=$(bar)
    [ "$c" = "#FF0000" ] || [ "$c" = "#00FF00" ] && return 0
    sleep 0.1
  done
  return 1
}

# Saves the configuration $conf from standard input as editors do: a new file
# renamed over the old one.
write_conf() { cat >"$conf.new" && mv "$conf.new" "$conf"; }

# Waits up to 1 s for process $1 to end; fails unless it ended with status 0.
expect_exit_0() {  # pid, what
  local p=$1 what=$2
  for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.02; done
  kill -0 "$p" 2>/dev/null && fail "$what: still running 1 s later"
  wait "$p"
  local rc=$?
  [ "$rc" -eq 0 ] || fail "$what: exit status $rc"
}
