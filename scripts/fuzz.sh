#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# into build-fuzz and runs each for SECONDS (default 60) on a copy of its seed
# corpus. Exits non-zero when any target crashes, leaks, times out or runs out
# of memory; the input that did it is kept in build-fuzz/run/<target>/crashes/.
# usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (targets: ini replies fields)
#   SECONDS 0: build only. VEXILOR_FUZZ_DIR: another build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(ini replies fields)
dir=${VEXILOR_FUZZ_DIR:-$root/build-fuzz}

CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$dir" -G Ninja -DVEXILOR_WERROR=ON >/dev/null
cmake --build "$dir" --parallel "$(nproc)" -- $(printf 'bin/fuzz_%s ' "${targets[@]}") >/dev/null
[ "$secs" -gt 0 ] || exit 0

# The targets fetch nothing; where a network namespace of our own is allowed,
# they run in one so that nothing could reach the network anyway.
isolate=()
if unshare -rn true 2>/dev/null; then isolate=(unshare -rn); fi

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# All targets at once (they share the cores), each for SECONDS.
run_target() {  # target; its log and exit status are kept in its folder
  local t=$1 work=$dir/run/$1
  "${isolate[@]}" "$dir/bin/fuzz_$t" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$work/crashes/" "$work/corpus" >"$work/log" 2>&1
  echo $? >"$work/status"
}
echo "== fuzz ${targets[*]}: ${secs} s each, together =="
for t in "${targets[@]}"; do
  work=$dir/run/$t
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/crashes"
  cp "$root/fuzz/corpus/$t/"* "$work/corpus/"
  run_target "$t" &
done
wait
failed=()
for t in "${targets[@]}"; do
  work=$dir/run/$t
  if [ "$(cat "$work/status")" = 0 ]; then
    echo "fuzz $t: $(grep -E 'stat::number_of_executed_units' "$work/log" | awk '{print $2}') runs, peak RSS $(grep -E 'stat::peak_rss_mb' "$work/log" | awk '{print $2}') MB"
  else
    failed+=("$t")
    tail -n 80 "$work/log"
    echo "fuzz $t FAILED; input kept in: $(ls "$work/crashes" | tr '\n' ' ')"
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz: failures in ${failed[*]}" >&2; exit 1; }
