#!/usr/bin/env bash
# CPU at rest, side by side: each window program (VexilorMetro, Vexilor) with
# 200 items up on 127.0.0.1 (CheckInterval 1 s) under Xvfb + openbox, and the
# paced C loop (bench/paced_probe_loop.c: the same probes and pauses, nothing
# else), each for SECONDS, CPU time read from /proc. Reports figures and
# ratios; it does not judge them. Loopback only; not part of the test suite.
# usage: bench/cpu_at_rest.sh BUILD_BIN_DIR [SECONDS] [ROUNDS]   (30 s, 1 round)
set -uo pipefail
bin=$1
secs=${2:-30}
rounds=${3:-1}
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

tck=$(getconf CLK_TCK)
# CPU time of process $1 (user + system, all threads) in clock ticks.
cpu() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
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
  awk -v c=$((c1 - c0)) -v hz="$tck" -v ns=$((t1 - t0)) \
    'BEGIN { printf "%.3f", 100 * (c / hz) / (ns / 1e9) }'
}

echo "CPU at rest over $secs s, 200 items up on 127.0.0.1, interval 1 s (% of one core):"
for round in $(seq "$rounds"); do
  loop=$(measure "$work/paced_probe_loop" "$port" 200)
  metro=$(measure "$bin/VexilorMetro")
  bar=$(measure "$bin/Vexilor")
  awk -v r="$round" -v l="$loop" -v m="$metro" -v b="$bar" 'BEGIN {
    printf "  round %d: paced C loop %.2f %%, VexilorMetro %.2f %% (%.2f x), Vexilor %.2f %% (%.2f x)\n",
      r, l, m, (l > 0 ? m / l : 0), b, (l > 0 ? b / l : 0) }'
done
