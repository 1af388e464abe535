# Sourced by the dashboard's end-to-end scripts: the shared X11 session (see
# tests/support/x11-session.sh) and looks at the dashboard on the screen.
# Needs: $work (a fresh folder).
x11_tools="${x11_tools:-} xdotool import"
. "$(dirname "${BASH_SOURCE[0]}")/../support/x11-session.sh"

# Visible windows named "Vexilor Metro" (the board, and any error box above it).
windows() { xdotool search --onlyvisible --name '^Vexilor Metro$' 2>/dev/null | wc -l; }
