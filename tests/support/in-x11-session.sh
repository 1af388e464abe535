#!/usr/bin/env bash
# Runs a command on a display of its own (Xvfb with openbox) on Qt's xcb
# platform, so that a window test runs in real windows; exits with the
# command's status (77: skipped, a tool is missing).
set -u
work=$(mktemp -d)
source "$(dirname "$0")/../dashboard/x11-session.sh"
start_x11
export QT_QPA_PLATFORM=xcb
"$@"
exit $?
