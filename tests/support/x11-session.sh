# Sourced by the window test scripts: a display of their own under Xvfb with
# openbox (its default settings, whatever the user's own are), clean-up of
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
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A display numbered by the server, ready once openbox has published the
# work area; Qt then runs on it (xcb).
start_x11() {
  exec 5>"$work/display"
  Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
  [ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=:$(head -n1 "$work/display")
  XDG_CONFIG_HOME=$work/openbox-config openbox >"$work/openbox.log" 2>&1 &
  pids+=($!)
  # Read to the end: with pipefail, grep -q could end xprop by SIGPIPE and
  # count as a failure.
  for _ in $(seq 600); do
    xprop -root _NET_WORKAREA 2>/dev/null | grep ' = ' >/dev/null && break
    sleep 0.05
  done
  xprop -root _NET_WORKAREA 2>/dev/null | grep ' = ' >/dev/null ||
    fail "openbox did not publish the work area within 30 s; its log: $(cat "$work/openbox.log")"
  export QT_QPA_PLATFORM=xcb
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
