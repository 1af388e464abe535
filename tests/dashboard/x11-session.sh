# Sourced by the dashboard's end-to-end scripts: the shared X11 session (see
# tests/support/x11-session.sh) and looks at the dashboard on the screen.
# Needs: $work (a fresh folder).
x11_tools="${x11_tools:-} xdotool import"
. "$(dirname "${BASH_SOURCE[0]}")/../support/x11-session.sh"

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
