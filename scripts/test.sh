#!/usr/bin/env bash
# Sets up, builds and runs every test: a plain build (with the benchmarks, so
# they keep compiling), then the whole suite under AddressSanitizer +
# UndefinedBehaviorSanitizer, then the thread tests under ThreadSanitizer,
# then a short run of each fuzz target. Warnings are errors here. Each step
# says how long it took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
jobs=$(nproc)
began=$(date +%s)
step_began=$began
step() {  # name of the next step; reports the last one's time
  local now
  now=$(date +%s)
  [ -n "${step_name:-}" ] && echo "== $step_name took $((now - step_began)) s =="
  step_name=$1 step_began=$now
  [ -n "$1" ] && echo "== $1 =="
  return 0
}

run_suite() {  # build dir, sanitizer, benchmarks ON/OFF, ctest arguments...
  local dir=$1 san=$2 bench=$3
  shift 3
  step "build ${san:-plain}"
  bash "$root/scripts/build.sh" "$dir" "$san" -DVEXILOR_WERROR=ON -DVEXILOR_BENCH="$bench"
  step "test ${san:-plain}"
  (cd "$dir" && ctest --output-on-failure --parallel "$jobs" "$@")
}

step "set-up"
bash "$root/scripts/setup.sh"
run_suite "$root/build" "" ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite "$root/build-asan" address OFF
TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" BUILD_TARGET=thread_tests \
  run_suite "$root/build-tsan" thread OFF -L threads
# A smoke run of each fuzz target (longer runs: scripts/fuzz.sh SECONDS).
step "fuzz"
bash "$root/scripts/fuzz.sh" 60
step ""
echo "== all tests passed in $(($(date +%s) - began)) s =="
