#!/usr/bin/env bash
# CPU at rest, side by side: each window program (VexilorMetro, Vexilor) with
# 200 items up on 127.0.0.1 (CheckInterval 1 s) under Xvfb + openbox, and the
# paced C loop (bench/paced_probe_loop.c: the same probes and pauses, nothing
# else), all running at once for SECONDS per round, CPU time read from /proc.
# Reports figures and ratios; it does not judge them. Loopback only; not part
# of the test suite.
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
. "$here/rest-config.sh"
write_rest_config "$port"
cc -O2 -o "$work/paced_probe_loop" "$here/paced_probe_loop.c" || fail "cannot build the paced loop"

# CPU time of process $1 in ns: the sum over its threads' schedstat (finer
# than the clock ticks of stat; the threads at rest live as long as the program).
cpu() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d", s }'; }

# One round: every program at once, so that all see the same machine, each
# with runtime and state folders of its own (single instance, history lock).
# Prints "name percent" per program.
round() {
  local names=() procs=() c0=() n p
  start() {  # name, command...
    n=$1
    shift
    mkdir -p "$work/$n/runtime" "$work/$n/state"
    chmod 700 "$work/$n/runtime"
    XDG_RUNTIME_DIR=$work/$n/runtime XDG_STATE_HOME=$work/$n/state "$@" >"$work/$n/out" 2>&1 &
    pids+=($!)
    names+=("$n")
    procs+=($!)
  }
  start loop "$work/paced_probe_loop" "$port" 200
  start VexilorMetro "$bin/VexilorMetro"
  start Vexilor "$bin/Vexilor"
  if [ -n "$before" ]; then
    start VexilorMetro.before "$before/VexilorMetro"
    start Vexilor.before "$before/Vexilor"
  fi
  sleep 5  # the first loads, passes and paints are over
  for p in "${procs[@]}"; do c0+=("$(cpu "$p")"); done
  local t0 t1
  t0=$(date +%s%N)
  sleep "$secs"
  t1=$(date +%s%N)
  for i in "${!procs[@]}"; do
    echo "${names[$i]} $(awk -v c=$(( $(cpu "${procs[$i]}") - c0[i] )) -v ns=$((t1 - t0)) \
      'BEGIN { printf "%.3f", 100 * c / ns }')"
  done
  for p in "${procs[@]}"; do kill "$p"; done
  wait "${procs[@]}" 2>/dev/null
}

echo "CPU at rest over $secs s, 200 items up on 127.0.0.1, interval 1 s (% of one core; x: of the paced C loop):"
ratios=$work/ratios
for r in $(seq "$rounds"); do
  round | awk -v r="$r" -v out="$ratios" '{ v[NR] = $2; n[NR] = $1 } END {
    printf "  round %d: paced C loop %.3f %%", r, v[1]
    for (i = 2; i <= NR; i++) {
      printf ", %s %.3f %% (%.2f x)", n[i], v[i], v[i] / v[1]
      printf "%s %.4f\n", n[i], v[i] / v[1] >> out
    }
    printf "\n" }'
done
# The machine's other work moves single rounds a lot: the median of the rounds.
sort -k1,1 -k2,2n "$ratios" | awk '
  { r[$1, ++c[$1]] = $2; if (c[$1] == 1) names[++k] = $1 }
  END {
    printf "  median of %d rounds:", c[names[1]]
    for (i = 1; i <= k; i++) {
      n = c[names[i]]
      m = n % 2 ? r[names[i], (n + 1) / 2] : (r[names[i], n / 2] + r[names[i], n / 2 + 1]) / 2
      printf "%s %s %.2f x", (i > 1 ? "," : ""), names[i], m
    }
    printf "\n" }'
