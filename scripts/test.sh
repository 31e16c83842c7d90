#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the plain build, then the ASan+UBSan build and
# the TSan build. `--quick` runs the plain build only. The program is left at build/bin/updater.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
run_suite() {  # <build dir> [cmake options...]
  local dir=$1; shift
  local start=$SECONDS
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  local built=$SECONDS
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
  echo "$dir: built in $((built - start)) s, tests ran in $((SECONDS - built)) s"
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${1:-}" != "--quick" ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan -DSANITIZE=address -DUPDATER_BUILD_BENCH=OFF
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite build-tsan -DSANITIZE=thread -DUPDATER_BUILD_BENCH=OFF
fi
