#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the plain build, then the ASan+UBSan build and
# the TSan build. `--quick` runs the plain build only. The program is left at build/bin/updater.
#
# The tests mostly wait (on simulated devices, sockets, time-outs), the builds keep the processor
# busy: each build's tests run while the next build compiles. Never two test suites at once, so
# tests that use a fixed name on the machine (a /dev node, a default port) never meet.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
# The tests wait on simulated devices, sockets and time-outs far more than they compute (a suite keeps the
# processor less than a third busy): twice as many run at once as there are processors.
test_jobs=$((jobs * 2))
logs=$(mktemp -d /tmp/updater-tests-XXXXXX)
pending_pid=
pending_dir=
# A build that fails ends the script, but only once the tests already running have ended.
trap 'if [ -n "$pending_pid" ]; then wait "$pending_pid" || true; fi; rm -rf "$logs"' EXIT

build() {  # <build dir> [cmake options...]
  local dir=$1 start=$SECONDS
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "$dir: built in $((SECONDS - start)) s"
}

# Runs a build's tests with the environment given (NAME=VALUE words), writing to a log.
run_tests() {  # <build dir> [NAME=VALUE...]
  local dir=$1 start=$SECONDS status=0
  shift
  (cd "$dir" && env "$@" ctest --output-on-failure -j "$test_jobs" --timeout 300) >"$logs/$(basename "$dir").log" 2>&1 ||
    status=$?
  echo "$dir: tests ran in $((SECONDS - start)) s" >>"$logs/$(basename "$dir").log"
  return $status
}

start_tests() {  # <build dir> [NAME=VALUE...]
  run_tests "$@" &
  pending_pid=$!
  pending_dir=$1
}
finish_tests() {
  [ -n "$pending_pid" ] || return 0
  local status=0
  wait "$pending_pid" || status=$?
  cat "$logs/$(basename "$pending_dir").log"
  pending_pid=
  if [ $status -ne 0 ]; then
    echo "$pending_dir: tests FAILED" >&2
    exit $status
  fi
}

asan_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
tsan_env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1)

build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
start_tests build
if [ "${1:-}" != "--quick" ]; then
  build build-asan -DSANITIZE=address -DUPDATER_BUILD_BENCH=OFF
  finish_tests
  start_tests build-asan "${asan_env[@]}"
  build build-tsan -DSANITIZE=thread -DUPDATER_BUILD_BENCH=OFF
  finish_tests
  start_tests build-tsan "${tsan_env[@]}"
fi
finish_tests
echo "All tests passed; the program is build/bin/updater"
