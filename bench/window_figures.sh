#!/usr/bin/env bash
# Figures of a real window program (VexilorMetro or Vexilor) under Xvfb +
# openbox: time from start to the first painted board (also behind an include
# that never answers), time from SIGTERM to the end of the program, resident
# and proportional memory with 200 items, CPU use at rest over 60 s with 200
# items up (interval 1 s).
# Loopback only.
# usage: bench/window_figures.sh BUILD_BIN_DIR [PROGRAM] [SECONDS]   (PROGRAM: VexilorMetro)
set -uo pipefail
bin=$1
program=${2:-VexilorMetro}
secs=${3:-60}
work=$(mktemp -d /tmp/vexilor-fig-XXXXXX)
x11_screen=1920x1080x24
. "$(dirname "$0")/../tests/support/x11-session.sh"
start_x11
hold_port port open
export XDG_CONFIG_HOME=$work/config
. "$(dirname "$0")/rest-config.sh"
write_rest_config "$port"

# Starts the program (its id in $p) and sets $start_ms to the time until its
# first painted board (-1: none within 5 s).
start_program() {
  local t0 t1
  t0=$(date +%s%N)
  VEXILOR_TRACE_STARTUP=1 "$bin/$program" "$@" 2>"$work/trace" &
  p=$!
  for _ in $(seq 500); do grep -q first-paint-ns "$work/trace" && break; sleep 0.01; done
  t1=$(grep -o 'first-paint-ns [0-9]*' "$work/trace" | awk '{print $2}')
  start_ms=$([ -n "$t1" ] && echo $(( (t1 - t0) / 1000000 )) || echo -1)
}

hold_port hang_port silent
printf '[A]\nServer1=Local;127.0.0.1:%s\nImport1=http://127.0.0.1:%s/more.txt\n' "$port" "$hang_port" \
  >"$work/hanging.ini"
hanging=()
for run in 1 2 3 4 5; do
  start_program --config "$work/hanging.ini"
  hanging+=("$start_ms")
  kill "$p"
  wait "$p" 2>/dev/null
done

starts=()
closes=()
for run in 1 2 3 4 5; do
  start_program
  starts+=("$start_ms")
  if [ "$run" -lt 5 ]; then
    sleep 1  # past the first pass
    c0=$(date +%s%N)
    kill "$p"
    wait "$p" 2>/dev/null
    closes+=($(( ($(date +%s%N) - c0) / 1000000 )))
  fi
done
sorted=$(printf '%s\n' "${starts[@]}" | sort -n | tr '\n' ' ')
echo "start to first painted board (ms, 5 runs, sorted): $sorted"
sorted=$(printf '%s\n' "${hanging[@]}" | sort -n | tr '\n' ' ')
echo "start to first painted board behind an include that never answers (ms, sorted): $sorted"
sorted=$(printf '%s\n' "${closes[@]}" | sort -n | tr '\n' ' ')
echo "SIGTERM to the end of the program (ms, 4 runs, sorted): $sorted"

pids+=($p)
sleep 5
echo "resident memory with 200 items: $(awk '/VmRSS/{printf "%.1f MB", $2/1024}' /proc/$p/status)," \
  "Pss $(awk '/^Pss:/{printf "%.1f MB", $2/1024}' /proc/$p/smaps_rollup)"
tck=$(getconf CLK_TCK)
cpu() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' /proc/$p/stat; }
c0=$(cpu); t0=$(date +%s%N)
sleep "$secs"
c1=$(cpu); t1=$(date +%s%N)
awk -v c=$((c1 - c0)) -v hz="$tck" -v ns=$((t1 - t0)) -v s="$secs" \
  'BEGIN { printf "CPU at rest over %d s, 200 items up: %.2f %% of one core\n", s, 100 * (c / hz) / (ns / 1e9) }'
