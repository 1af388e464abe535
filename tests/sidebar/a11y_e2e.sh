#!/usr/bin/env bash
# Screen readers on an AT-SPI bus under Xvfb: the board tests with Qt's
# bridge on (the rows' focus and changes reach the bus), then the real
# dashboard and side bar read from outside with pyatspi, as Orca would: one
# list item per row named "Group, Title" with its state, the buttons by name.
# Skipped (77) without dbus-run-session, the AT-SPI bus launcher or pyatspi.
# usage: a11y_e2e.sh BIN_DIR
set -uo pipefail
bin=$1
py=/usr/bin/python3
if [ -z "${VEXILOR_A11Y_BUS:-}" ]; then
  command -v dbus-run-session >/dev/null || { echo "skip: no dbus-run-session"; exit 77; }
  [ -x /usr/libexec/at-spi-bus-launcher ] || { echo "skip: no at-spi2-core"; exit 77; }
  "$py" -c 'import pyatspi' 2>/dev/null || { echo "skip: no python3-pyatspi"; exit 77; }
  # A session bus of this run's own.
  exec env VEXILOR_A11Y_BUS=1 dbus-run-session -- bash "$0" "$@"
fi
work=$(mktemp -d /tmp/vexilor-a11y-XXXXXX)
x11_tools="xwininfo"
. "$(dirname "$0")/../support/x11-session.sh"
start_x11

# Qt's bridge waits for the accessibility bus to be there; a desktop starts
# it at login, here it is asked for once.
"$py" - <<'PY' || fail "the accessibility bus did not start"
from gi.repository import Gio
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
              None, None, 0, 5000, None)
PY
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1

"$bin/wall_screen_tests" --gtest_filter='BoardAccessibility.*' || fail "board accessibility tests"
echo "ok: the board's events reach the bridge"

hold_port closed closed
export XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
conf=$XDG_CONFIG_HOME/Tallomir/Vexilor/Vexilor.ini
mkdir -p "$(dirname "$conf")"
cat >"$conf" <<INI
[Options]
CheckInterval=200
[Shop]
Server1=Payments API;127.0.0.1:$closed
Server2=Bad;127.0.0.1:0
INI

# Reads the named application's tree (both programs call themselves
# Vexilor; one runs at a time): its rows and its named buttons.
read_tree() {  # application name, buttons...
  "$py" - "$@" <<'PY'
import sys, time, pyatspi
app_name, buttons = sys.argv[1], sys.argv[2:]
def walk(node, depth=0):
    if node is None or depth > 12: return
    yield node
    for i in range(node.childCount):
        try: yield from walk(node.getChildAtIndex(i), depth + 1)
        except Exception: pass
deadline = time.time() + 15
last = "no application " + app_name
while time.time() < deadline:
    desktop = pyatspi.Registry.getDesktop(0)
    apps = [desktop.getChildAtIndex(i) for i in range(desktop.childCount)]
    app = next((a for a in apps if a is not None and a.name == app_name), None)
    if app is not None:
        nodes = list(walk(app))
        rows = {n.name: n.description for n in nodes if n.getRole() == pyatspi.ROLE_LIST_ITEM}
        names = {n.name for n in nodes}
        missing = [b for b in buttons if b not in names]
        # Each row's state comes first in its description.
        told = all(rows.get(r, "").startswith("down: ") for r in ("Shop, Payments API", "Shop, Bad"))
        if told and not missing:
            print("rows:", rows)
            sys.exit(0)
        last = "rows %s, missing %s" % (rows, missing)
    else:
        last = "no application %s among %s" % (app_name, [a.name for a in apps if a is not None])
    time.sleep(0.3)
print("FAIL:", last)
sys.exit(1)
PY
}

"$bin/VexilorMetro" >"$work/dashboard.log" 2>&1 &
dashboard=$!
pids+=($dashboard)
# The dashboard is its own application: its name is its window class.
read_tree VexilorMetro Close || fail "the dashboard's rows are not on the bus; log: $(cat "$work/dashboard.log")"
echo "ok: the dashboard's rows and close button read from the bus"
term_and_wait "$dashboard" 5

"$bin/Vexilor" >"$work/sidebar.log" 2>&1 &
sidebar=$!
pids+=($sidebar)
read_tree Vexilor Settings About Close || fail "the side bar's rows are not on the bus; log: $(cat "$work/sidebar.log")"
echo "ok: the side bar's rows and buttons read from the bus"
term_and_wait "$sidebar" 5
