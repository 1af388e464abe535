#!/usr/bin/env bash
# Runs a window test program on a display of its own (Xvfb with openbox), in
# real windows; exits with the program's status (77: skipped, a tool missing).
# usage: x11.sh TEST_PROGRAM [ARGS...]
set -uo pipefail
work=$(mktemp -d /tmp/vexilor-x11-XXXXXX)
x11_tools="xwininfo"
. "$(dirname "$0")/x11-session.sh"
start_x11
"$@"
