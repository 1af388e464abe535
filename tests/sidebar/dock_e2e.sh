#!/usr/bin/env bash
# The real side bar docked under Xvfb with openbox, each run with its own
# configuration: the work area loses exactly Width pixels on the chosen edge
# and gets them back after a close; the dock window's type and states; the
# auto-hide strip and its dock panel on both edges; Ctrl+K at run time; and
# dragging the bar to the other edge. The configuration file is never written.
# usage: dock_e2e.sh BIN_DIR
set -uo pipefail
bin=$1
work=$(mktemp -d /tmp/vexilor-dock-e2e-XXXXXX)
x11_tools="xdotool xwininfo sha256sum"
. "$(dirname "$0")/../support/x11-session.sh"
fail() {
  echo "FAIL: $*"
  [ -s "$work/sidebar.log" ] && echo "side bar log:" && cat "$work/sidebar.log"
  exit 1
}
start_x11

# The first desktop's work area and a window's place on the screen, as x,y,w,h.
workarea() { xprop -root _NET_WORKAREA 2>/dev/null | sed -n 's/.*= *//p' | cut -d, -f1-4 | tr -d ' '; }
geometry() {
  xwininfo -id "$1" 2>/dev/null | awk '/Absolute upper-left X/ {x = $NF} /Absolute upper-left Y/ {y = $NF}
    /Width:/ {w = $NF} /Height:/ {h = $NF} END {print x "," y "," w "," h}'
}
is_workarea() { [ "$(workarea)" = "$1" ]; }
is_geometry() { [ "$(geometry "$1")" = "$2" ]; }
full=0,0,1280,800
wait_for 5 is_workarea "$full" || fail "openbox did not publish the work area ($(workarea))"

export XDG_CONFIG_HOME=$work/config
conf=$XDG_CONFIG_HOME/Tallomir/Vexilor/Vexilor.ini
mkdir -p "$(dirname "$conf")"

# Visible windows named Vexilor: the bar, and the dock panel while it is open.
visible() { xdotool search --onlyvisible --name '^Vexilor$' 2>/dev/null; }
panel() { visible | grep -vx "$bar" | head -n1; }
panel_open() { [ -n "$(panel)" ]; }
panel_closed() { [ -z "$(panel)" ]; }

# Starts the side bar with the configuration on stdin; sets bar (its window).
start_bar() {
  cat >"$conf"
  sum=$(sha256sum "$conf")
  VEXILOR_TRACE_TICKS=1 "$bin/Vexilor" >"$work/sidebar.log" 2>&1 &
  sidebar=$!
  pids+=($sidebar)
  bar=
  for _ in $(seq 100); do
    bar=$(visible | head -n1)
    [ -n "$bar" ] && break
    sleep 0.05
  done
  [ -n "$bar" ] || fail "no side bar window"
}
# Waits until the bar's once-a-second look at the pointer has run twice, so
# at least once wholly after what the script just did.
ticks() { grep -c '^tick$' "$work/sidebar.log"; }
ticks_reached() { [ "$(ticks)" -ge "$1" ]; }
two_ticks() { wait_for 5 ticks_reached $(($(ticks) + 2)) || fail "the bar stopped ticking"; }
# The bar and the work area as expected: "x,y,w,h" of each.
expect_docked() {  # bar geometry, work area, what
  wait_for 5 is_workarea "$2" || fail "$3: work area $(workarea), expected $2"
  wait_for 2 is_geometry "$bar" "$1" || fail "$3: bar at $(geometry "$bar"), expected $1"
}
# Clicks a close button at x (y 11) and expects an orderly end: exit status
# 0, the reserved strip given back, the configuration file unchanged.
close_with_button() {  # x, what
  xdotool mousemove "$1" 11 click 1
  for _ in $(seq 100); do kill -0 "$sidebar" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$sidebar" 2>/dev/null && fail "$2: still running after its close button was clicked"
  wait "$sidebar"
  local rc=$?
  [ "$rc" -eq 0 ] || fail "$2: exit status $rc"
  wait_for 5 is_workarea "$full" || fail "$2: work area $(workarea) after the close, expected $full"
  [ "$(sha256sum "$conf")" = "$sum" ] || fail "$2: the configuration file was written"
  xdotool mousemove 640 400
}
# A button's centre at holder width w: its design centre of 214 kept at the same fraction.
button_x() { echo $((($1 * $2 * 2 + 214) / 428)); }  # design centre, holder width

# -- The edge follows Align; the work area loses exactly Width on that edge.
for c in right:right RIGHT:right rIgHt:right top:left :left; do
  align=${c%%:*}
  edge=${c##*:}
  start_bar <<INI
[Options]
Align=$align
Width=150
INI
  if [ "$edge" = right ]; then
    expect_docked 1130,0,150,800 0,0,1130,800 "Align=$align"
    closex=$((1130 + $(button_x 195 150)))
  else
    expect_docked 0,0,150,800 150,0,1130,800 "Align=$align"
    closex=$(button_x 195 150)
  fi
  if [ "$align" = right ]; then
    props=$(xprop -id "$bar" _NET_WM_WINDOW_TYPE _NET_WM_STATE _NET_WM_DESKTOP _NET_WM_STRUT_PARTIAL)
    for want in "_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_DOCK" _NET_WM_STATE_SKIP_TASKBAR \
      _NET_WM_STATE_SKIP_PAGER _NET_WM_STATE_ABOVE "_NET_WM_DESKTOP(CARDINAL) = 4294967295" \
      "_NET_WM_STRUT_PARTIAL(CARDINAL) = 0, 150, 0, 0, 0, 0, 0, 799, 0, 0, 0, 0"; do
      grep -qF "$want" <<<"$props" || fail "the bar's properties lack $want: $props"
    done
  fi
  close_with_button "$closex" "Align=$align"
  echo "ok: Align=$align docks on the $edge edge and reserves 150 pixels until closed"
done

# -- Auto-hide: a 19-pixel strip reserving 19; the panel beside it while the
# pointer's x stays within strip and panel, at any height.
hover_band() {  # what, strip x, panel geometry, last x inside, first x outside
  local what=$1
  xdotool mousemove "$2" 400
  wait_for 1 panel_open || fail "$what: the dock panel did not open over the strip"
  local p
  p=$(panel)
  [ "$(geometry "$p")" = "$3" ] || fail "$what: dock panel at $(geometry "$p"), expected $3"
  for y in 0 799; do
    xdotool mousemove "$4" "$y"
    two_ticks
    panel_open || fail "$what: the panel closed with the pointer at x $4, y $y"
  done
  xdotool mousemove "$5" 400
  wait_for 1 panel_closed || fail "$what: the panel was still open 1 s after the pointer went to x $5"
  # It opens again; its own close button ends the program.
  xdotool mousemove "$2" 300
  wait_for 1 panel_open || fail "$what: the dock panel did not open again"
}

start_bar <<INI
[Options]
Align=Left
Width=192
AutoHide=1
INI
expect_docked 0,0,19,800 19,0,1261,800 "auto-hide on the left"
hover_band "auto-hide on the left" 9 19,0,173,800 192 193
close_with_button $((19 + $(button_x 195 173))) "auto-hide on the left"
echo "ok: auto-hide on the left: strip 19 reserving 19, panel 173 wide at x 19, open up to x 192"

start_bar <<INI
[Options]
Align=Right
Width=192
AutoHide=1
INI
expect_docked 1261,0,19,800 0,0,1261,800 "auto-hide on the right"
hover_band "auto-hide on the right" 1270 1088,0,173,800 1088 1087
close_with_button $((1088 + $(button_x 195 173))) "auto-hide on the right"
echo "ok: auto-hide on the right: panel 173 wide left of the strip, open down to x 1088"

# -- Ctrl+K at run time re-docks: the strip with the controls in the panel, and back.
ctrl_k() {
  xdotool windowfocus --sync "$bar" key ctrl+k
}
normal192() {
  start_bar <<INI
[Options]
Align=Left
Width=192
INI
  expect_docked 0,0,192,800 192,0,1088,800 "normal mode"
}
normal192
ctrl_k
expect_docked 0,0,19,800 19,0,1261,800 "Ctrl+K to auto-hide"
panel_closed || fail "Ctrl+K opened the dock panel"
xdotool mousemove 9 400
wait_for 1 panel_open || fail "the dock panel did not open over the strip after Ctrl+K"
[ "$(geometry "$(panel)")" = 19,0,173,800 ] || fail "dock panel at $(geometry "$(panel)") after Ctrl+K"
# The close button is in the panel now.
close_with_button $((19 + $(button_x 195 173))) "Ctrl+K to auto-hide"
echo "ok: Ctrl+K gives a 19-pixel strip reserving 19, with the close button in the panel"

normal192
ctrl_k
expect_docked 0,0,19,800 19,0,1261,800 "Ctrl+K to auto-hide"
ctrl_k
expect_docked 0,0,192,800 192,0,1088,800 "Ctrl+K back to normal"
xdotool mousemove 96 400
# Outside auto-hide nothing needs the ticker: the bar does not wake for it.
at_rest=$(ticks)
sleep 1.2
panel_closed || fail "the dock panel opened in normal mode"
[ "$(ticks)" -eq "$at_rest" ] || fail "the bar ticked $(($(ticks) - at_rest)) times at rest"
close_with_button "$(button_x 195 192)" "Ctrl+K back to normal"
echo "ok: Ctrl+K again gives back 192 pixels and their reservation, with the close button on the bar"

# -- Dragging from the left edge to the right keeps the width and moves the reservation.
start_bar <<INI
[Options]
Align=Left
Width=150
INI
expect_docked 0,0,150,800 150,0,1130,800 "before the drag"
xdotool mousemove 75 600 mousedown 1
for x in 90 400 800 1200 1270; do
  xdotool mousemove "$x" 600
  sleep 0.1
done
xdotool mouseup 1
expect_docked 1130,0,150,800 0,0,1130,800 "dragged to the right"
close_with_button $((1130 + $(button_x 195 150))) "dragged to the right"
echo "ok: dragged to the right edge: 150 wide, reservation moved"
