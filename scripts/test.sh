#!/usr/bin/env bash
# Sets up, builds and runs every test: the whole suite (and the benchmarks,
# so they keep compiling) under AddressSanitizer + UndefinedBehaviorSanitizer,
# then the thread tests of the core (check thread, probe loop, stores,
# checker) under ThreadSanitizer, then a short run of each fuzz target. Warnings
# are errors here. Each step says how long it took.
#
# These builds use clang, which compiles sanitized code in about half the time
# of g++ (the compiler of scripts/run.sh and of the dashboard's own build).
#
# The tests mostly wait (on sockets, time-outs, windows), so the next build
# runs beside each test run at the lowest priority: it takes only the time
# the tests leave, and the tests keep the cores whenever they need them.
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

export CC=${CC:-clang} CXX=${CXX:-clang++}
build() {  # build dir, sanitizer, extra cmake arguments...
  bash "$root/scripts/build.sh" "$@" -DVEXILOR_WERROR=ON
}
# A build beside the tests: it runs only when the cores are otherwise idle
# (SCHED_IDLE, nice 19, lowest disk priority), its output in a log that is
# shown when it fails.
background=()
build_beside() {  # log, command...
  local log=$1
  shift
  (nice -n 19 ionice -c 2 -n 7 chrt --idle 0 "$@" >"$log" 2>&1) &
  background+=("$!:$log")
}
# The builds made beside tests are made in memory (tmpfs) where there is
# room, so that their writes never hold up a test's disk syncs; they go once
# every test has passed (a failed run keeps them for a look).
scratch=
if [ -d /dev/shm ] && [ -w /dev/shm ] &&
   [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt $((4 * 1024 * 1024)) ]; then
  scratch=/dev/shm/vexilor-test-$(id -u)-$(printf '%s' "$root" | md5sum | cut -c1-8)
  rm -rf "$scratch"
  mkdir -p "$scratch"
fi
builds=${scratch:-$root}
wait_beside() {  # waits for every build started beside; fails with its log
  local entry pid log failed=0
  for entry in "${background[@]}"; do
    pid=${entry%%:*} log=${entry#*:}
    if ! wait "$pid"; then
      tail -n 60 "$log"
      echo "== failed: see $log ==" >&2
      failed=1
    fi
  done
  background=()
  return $failed
}
trap 'for e in "${background[@]}"; do kill -- "${e%%:*}" 2>/dev/null || true; done' EXIT

run_tests() {  # build dir, ctest arguments...
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure --parallel "$jobs" "$@")
}

step "set-up"
bash "$root/scripts/setup.sh"
mkdir -p "$root/build-logs"

step "build address"
build "$builds/build-asan" address -DVEXILOR_BENCH=ON

build_beside "$root/build-logs/thread.log" env BUILD_TARGET=thread_tests \
  bash "$root/scripts/build.sh" "$builds/build-tsan" thread -DVEXILOR_WERROR=ON -DVEXILOR_BENCH=OFF
export VEXILOR_FUZZ_DIR=$builds/build-fuzz
build_beside "$root/build-logs/fuzz.log" bash "$root/scripts/fuzz.sh" 0
step "test address"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests "$builds/build-asan"
step "build thread and fuzz (what the tests left)"
wait_beside

step "test thread"
TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  run_tests "$builds/build-tsan" -L threads
# A smoke run of each fuzz target (longer runs: scripts/fuzz.sh SECONDS).
step "fuzz"
bash "$root/scripts/fuzz.sh" 20
step ""
[ -z "$scratch" ] || rm -rf "$scratch"
echo "== all tests passed in $(($(date +%s) - began)) s =="
