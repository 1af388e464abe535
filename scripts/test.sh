#!/usr/bin/env bash
# Sets up, builds and runs every test: a plain build (with the benchmarks, so
# they keep compiling), then the whole suite under AddressSanitizer +
# UndefinedBehaviorSanitizer, then the thread tests under ThreadSanitizer.
# Warnings are errors here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
jobs=$(nproc)

run_suite() {  # build dir, sanitizer, benchmarks ON/OFF, ctest arguments...
  local dir=$1 san=$2 bench=$3
  shift 3
  echo "== build ${san:-plain} =="
  bash "$root/scripts/build.sh" "$dir" "$san" -DVEXILOR_WERROR=ON -DVEXILOR_BENCH="$bench"
  echo "== test ${san:-plain} =="
  (cd "$dir" && ctest --output-on-failure --parallel "$jobs" "$@")
}

run_suite "$root/build" "" ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite "$root/build-asan" address OFF
TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  run_suite "$root/build-tsan" thread OFF -L threads
# A short smoke run of each fuzz target (longer runs: scripts/fuzz.sh SECONDS).
echo "== fuzz =="
bash "$root/scripts/fuzz.sh" 60
