# Sourced by the end-to-end scripts: a display of their own under Xvfb with
# openbox, clean-up of everything they start, and a look at the state bar.
# Needs: $work (a fresh folder). Exits 77 (skipped) when a tool is missing.
for tool in Xvfb openbox xdotool import; do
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

# A display numbered by the server.
start_x11() {
  exec 5>"$work/display"
  Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  [ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=:$(head -n1 "$work/display")
  openbox >"$work/openbox.log" 2>&1 &
  pids+=($!)
  sleep 0.5
  unset QT_QPA_PLATFORM
}

# Colour of the state bar, as #RRGGBB.
bar() { import -window root -crop 1x1+5+400 -depth 8 txt:- 2>/dev/null | grep -o '#[0-9A-F]\{6\}' | head -n1; }
wait_bar() {  # colour, seconds
  local want=$1 tries=$(( $2 * 10 ))
  for _ in $(seq "$tries"); do [ "$(bar)" = "$want" ] && return 0; sleep 0.1; done
  return 1
}

# Visible windows named "Vexilor" (the board, and any error box above it).
windows() { xdotool search --onlyvisible --name '^Vexilor$' 2>/dev/null | wc -l; }

# Waits up to 1 s for process $1 to end; fails unless it ended with status 0.
expect_exit_0() {  # pid, what
  local p=$1 what=$2
  for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.02; done
  kill -0 "$p" 2>/dev/null && fail "$what: still running 1 s later"
  wait "$p"
  local rc=$?
  [ "$rc" -eq 0 ] || fail "$what: exit status $rc"
}
