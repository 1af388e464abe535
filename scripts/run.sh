#!/usr/bin/env bash
# Sets up, builds and starts the dashboard with the user's configuration
# (made from the bundled sample on the first run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build" >/dev/null
if [ -x "$root/build/bin/VexilorMetro" ]; then
  exec "$root/build/bin/VexilorMetro" "$@"
fi
exec "$root/build/bin/vexilor-check" "$@"
