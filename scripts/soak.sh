#!/usr/bin/env bash
# Soak run of the real dashboard (not part of CI): 500 mixed items on this
# machine only (TCP ports on loopback listeners, some of which open and close
# over and over; HTTP alive endpoints and import-status endpoints on a local
# HTTP server), under Xvfb, for MINUTES (default 60). Prints resident memory,
# open descriptors and threads of the program every minute, and fails when
# the program dies or does not end in order at the end.
# usage: scripts/soak.sh [MINUTES] [BIN_DIR]   (BIN_DIR: build/bin)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-60}
bin=${2:-$root/build/bin}
every=${SOAK_SAMPLE_SECONDS:-60}
for p in VexilorMetro tcp-listen; do
  [ -x "$bin/$p" ] || { echo "soak: $bin/$p is missing (build it first)"; exit 1; }
done
command -v python3 >/dev/null || { echo "soak: python3 is needed for the HTTP server"; exit 1; }
work=$(mktemp -d /tmp/vexilor-soak-XXXXXX)
. "$root/tests/dashboard/x11-session.sh"
start_x11

# Ten ports that answer, five that open and close every few seconds, five closed.
stable=() flapping=() closed=()
for _ in $(seq 10); do
  p=$("$bin/tcp-listen" free)
  "$bin/tcp-listen" "$p" &
  pids+=($!)
  stable+=("$p")
done
flap() {  # port: listens for 3-7 s, then is closed for 3-7 s, until terminated
  local listener=
  trap 'kill $listener 2>/dev/null; exit 0' TERM
  while :; do
    "$bin/tcp-listen" "$1" &
    listener=$!
    sleep $(( RANDOM % 5 + 3 )) & wait $!
    kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null
    listener=
    sleep $(( RANDOM % 5 + 3 )) & wait $!
  done
}
for _ in $(seq 5); do
  p=$("$bin/tcp-listen" free)
  flap "$p" &
  pids+=($!)
  flapping+=("$p")
done
for _ in $(seq 5); do closed+=("$("$bin/tcp-listen" free)"); done

# The HTTP server: alive documents up and down, and sensor lists.
mkdir -p "$work/www"
printf '{"status":"OK","message":"fine"}' >"$work/www/up.json"
printf '{"status":"DOWN","message":"maintenance"}' >"$work/www/down.json"
printf '{"sensors":[{"name":"disk","status":"OK","message":"42 %%"},{"name":"queue","status":"OK","message":"3"},{"name":"backup","status":"LATE","message":"2 h"}]}' >"$work/www/sensors.json"
http=$("$bin/tcp-listen" free)
python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$http" >"$work/http.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $http), 0.2)" 2>/dev/null && break; sleep 0.1; done

# 500 items in 10 groups of 50: 30 TCP items of one to three ports, 17 HTTP
# alive items and 3 import-status lines (3 sensors each, so 9 more items).
export XDG_CONFIG_HOME=$work/config
conf=$XDG_CONFIG_HOME/Tallomir/Vexilor/Vexilor.ini
mkdir -p "$(dirname "$conf")"
{
  printf '[Options]\nTimeout=200\nCheckInterval=1000\n'
  for g in $(seq 10); do
    printf '[Group%d]\nTitle=Group %d\n' "$g" "$g"
    n=0
    for i in $(seq 30); do
      ports=${stable[$(( (g + i) % 10 ))]}
      (( i % 3 == 0 )) && ports+=",${flapping[$(( i % 5 ))]}"
      (( i % 10 == 0 )) && ports+=",${closed[$(( g % 5 ))]}"
      printf 'Server%d=Port %d-%d;127.0.0.1:%s\n' "$((++n))" "$g" "$i" "$ports"
    done
    for i in $(seq 17); do
      doc=up.json; (( i % 6 == 0 )) && doc=down.json
      printf 'Server%d=Web %d-%d;http://127.0.0.1:%d/%s\n' "$((++n))" "$g" "$i" "$http" "$doc"
    done
    for i in $(seq 3); do printf 'ImportStatus%d=http://127.0.0.1:%d/sensors.json\n' "$i" "$http"; done
  done
} >"$conf"

"$bin/VexilorMetro" >"$work/metro.log" 2>&1 &
metro=$!
pids+=($metro)
sleep 3
kill -0 "$metro" 2>/dev/null || fail "the program did not start: $(cat "$work/metro.log")"

tck=$(getconf CLK_TCK)
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$metro/stat"; }
sample() {  # minute label, cpu % over the last period
  printf '%6s  %8.1f  %5d  %7d  %6s\n' "$1" \
    "$(awk '/VmRSS/{print $2/1024}' "/proc/$metro/status")" \
    "$(ls "/proc/$metro/fd" | wc -l)" "$(ls "/proc/$metro/task" | wc -l)" "$2"
}
echo "soak: 500 items, $minutes min, a sample every $every s (program pid $metro)"
printf '%6s  %8s  %5s  %7s  %6s\n' "t (s)" "RSS (MB)" "fds" "threads" "CPU %"
sample 0 "-"
first_rss=$(awk '/VmRSS/{print $2}' "/proc/$metro/status")
end=$(( $(date +%s) + minutes * 60 ))
t=0
while (( $(date +%s) < end )); do
  c0=$(cpu_ticks); n0=$(date +%s%N)
  sleep "$every"
  kill -0 "$metro" 2>/dev/null || fail "the program died after $t s: $(tail -n 20 "$work/metro.log")"
  c1=$(cpu_ticks); n1=$(date +%s%N)
  t=$(( t + every ))
  sample "$t" "$(awk -v c=$((c1 - c0)) -v hz="$tck" -v ns=$((n1 - n0)) 'BEGIN { printf "%.2f", 100 * (c / hz) / (ns / 1e9) }')"
done
last_rss=$(awk '/VmRSS/{print $2}' "/proc/$metro/status")
echo "RSS from $((first_rss / 1024)) MB to $((last_rss / 1024)) MB"

kill -TERM "$metro"
expect_exit_0 "$metro" "SIGTERM at the end of the soak"
echo "soak: ok"
