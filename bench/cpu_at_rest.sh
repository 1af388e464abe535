#!/usr/bin/env bash
# CPU at rest, side by side: each window program (VexilorMetro, Vexilor) with
# 200 items up on 127.0.0.1 (CheckInterval 1 s) under Xvfb + openbox, and the
# paced C loop (bench/paced_probe_loop.c: the same probes and pauses, nothing
# else), each for SECONDS, CPU time read from /proc. Reports figures and
# ratios; it does not judge them. Loopback only; not part of the test suite.
# With BEFORE_BIN_DIR set (the programs of an earlier build), those run in
# the same rounds as well.
# usage: bench/cpu_at_rest.sh BUILD_BIN_DIR [SECONDS] [ROUNDS]   (30 s, 3 rounds)
set -uo pipefail
bin=$1
secs=${2:-30}
rounds=${3:-3}
before=${BEFORE_BIN_DIR:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/vexilor-rest-XXXXXX)
x11_screen=1920x1080x24
. "$here/../tests/support/x11-session.sh"
start_x11
hold_port port open
export XDG_CONFIG_HOME=$work/config
conf=$XDG_CONFIG_HOME/Tallomir/Vexilor/Vexilor.ini
mkdir -p "$(dirname "$conf")"
{
  printf '[Options]\nTimeout=200\nCheckInterval=1000\n'
  for g in $(seq 10); do
    printf '[Group%d]\nTitle=Group %d\n' "$g" "$g"
    for i in $(seq 20); do printf 'Server%d=Service %d-%d;127.0.0.1:%d\n' "$i" "$g" "$i" "$port"; done
  done
} >"$conf"
cc -O2 -o "$work/paced_probe_loop" "$here/paced_probe_loop.c" || fail "cannot build the paced loop"

# CPU time of process $1 in ns: the sum over its threads' schedstat (finer
# than the clock ticks of stat; the threads at rest live as long as the program).
cpu() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d", s }'; }
# Runs a command for $secs after a settling time; prints its CPU use in % of one core.
measure() {
  "$@" >"$work/out" 2>&1 &
  local p=$! c0 c1 t0 t1
  pids+=($p)
  sleep 5  # the first load, the first pass and the first paints are over
  c0=$(cpu $p); t0=$(date +%s%N)
  sleep "$secs"
  c1=$(cpu $p); t1=$(date +%s%N)
  kill "$p"; wait "$p" 2>/dev/null
  awk -v c=$((c1 - c0)) -v ns=$((t1 - t0)) 'BEGIN { printf "%.3f", 100 * c / ns }'
}

echo "CPU at rest over $secs s, 200 items up on 127.0.0.1, interval 1 s (% of one core):"
for round in $(seq "$rounds"); do
  loop=$(measure "$work/paced_probe_loop" "$port" 200)
  metro=$(measure "$bin/VexilorMetro")
  bar=$(measure "$bin/Vexilor")
  line=$(awk -v r="$round" -v l="$loop" -v m="$metro" -v b="$bar" 'BEGIN {
    printf "  round %d: paced C loop %.3f %%, VexilorMetro %.3f %% (%.2f x), Vexilor %.3f %% (%.2f x)",
      r, l, m, m / l, b, b / l }')
  if [ -n "$before" ]; then
    metro0=$(measure "$before/VexilorMetro")
    bar0=$(measure "$before/Vexilor")
    line+=$(awk -v l="$loop" -v m="$metro0" -v b="$bar0" 'BEGIN {
      printf "; before: VexilorMetro %.3f %% (%.2f x), Vexilor %.3f %% (%.2f x)", m, m / l, b, b / l }')
  fi
  echo "$line"
done
