#!/usr/bin/env bash
# Chaos: the real dashboard under Xvfb while its configuration is rewritten
# 1,000 times in every way editors and people do it (saves by rename, writes
# in place, the file removed and made again, its folder removed or moved away
# and made again or moved back). The program must live through it with as
# many threads and descriptors as before, and end on the last version: every
# version before it lists only a port that answers (lime), the last one also
# a closed port (red).
# usage: chaos.sh BIN_DIR
set -uo pipefail
bin=$1
work=$(mktemp -d /tmp/vexilor-chaos-XXXXXX)
. "$(dirname "$0")/x11-session.sh"
start_x11

hold_port open open
hold_port closed closed

export XDG_CONFIG_HOME=$work/config
dir=$XDG_CONFIG_HOME/Tallomir/Vexilor
conf=$dir/Vexilor.ini
version() {  # number [extra line]: 1 to 5 items on the open port
  printf '[Options]\nTimeout=200\nCheckInterval=100\n[Chaos]\nTitle=Version %d\n' "$1"
  local k
  for (( k = 1; k <= $1 % 5 + 1; ++k )); do printf 'Server%d=Item %d;127.0.0.1:%d\n' "$k" "$k" "$open"; done
  [ $# -gt 1 ] && printf '%s\n' "$2"
  return 0
}
mkdir -p "$dir"
version 0 >"$conf"

"$bin/VexilorMetro" >"$work/metro.log" 2>&1 &
metro=$!
pids+=($metro)
wait_bar "#00FF00" 10 || fail "no lime board at start (bar $(bar)); log: $(cat "$work/metro.log")"
count() { ls "/proc/$metro/$1" 2>/dev/null | wc -l; }
# Threads and descriptors once they have settled: the same in two looks half
# a second apart (threads that start on demand have started).
settled() {  # sets threads and fds
  local t f
  for _ in $(seq 20); do
    t=$(count task) f=$(count fd)
    sleep 0.5
    [ "$t" = "$(count task)" ] && [ "$f" = "$(count fd)" ] && break
  done
  threads=$t fds=$f
}
settled
threads0=$threads
fds0=$fds
echo "after start: $threads0 threads, $fds0 descriptors"

start=$(date +%s)
for i in $(seq 1000); do
  case $(( RANDOM % 8 )) in
    0 | 1) version "$i" >"$dir/.Vexilor.ini.tmp" && mv -f "$dir/.Vexilor.ini.tmp" "$conf" ;;  # rename save
    2 | 3) version "$i" >"$conf" ;;                                                          # in place
    4) rm -f "$conf" && version "$i" >"$conf" ;;                                             # file again
    5) rm -rf "$dir" && mkdir -p "$dir" && version "$i" >"$conf" ;;                          # folder again
    6) mv "$dir" "$dir.away" && mv "$dir.away" "$dir" && version "$i" >>"$conf" ;;           # folder moved back
    7) mv "$dir" "$dir.away" && mkdir -p "$dir" && version "$i" >"$conf" && rm -rf "$dir.away" ;;
  esac
  # Now and then a pause long enough for a reload to run in the middle of it all.
  (( i % 25 == 0 )) && sleep 0.05
  if (( i % 100 == 0 )); then
    kill -0 "$metro" 2>/dev/null || fail "the program died after $i rewrites; log: $(cat "$work/metro.log")"
  fi
done
# The last version, after one more removal of the folder.
rm -rf "$dir" && mkdir -p "$dir"
version 1001 "Server9=Closed;127.0.0.1:$closed" >"$dir/.Vexilor.ini.tmp" && mv -f "$dir/.Vexilor.ini.tmp" "$conf"
echo "1,000 rewrites in $(( $(date +%s) - start )) s"

kill -0 "$metro" 2>/dev/null || fail "the program died; log: $(cat "$work/metro.log")"
wait_bar "#FF0000" 10 || fail "the board did not end on the last version (bar $(bar))"
echo "ok: the board ends on the last version"
settled
threads1=$threads
fds1=$fds
echo "at the end: $threads1 threads, $fds1 descriptors"
(( threads1 - threads0 <= 2 && threads0 - threads1 <= 2 )) || fail "threads went from $threads0 to $threads1"
(( fds1 - fds0 <= 2 && fds0 - fds1 <= 2 )) || fail "descriptors went from $fds0 to $fds1"
echo "ok: threads and descriptors flat"

kill -TERM "$metro"
expect_exit_0 "$metro" "SIGTERM after the chaos"
echo "ok: ended in order"
