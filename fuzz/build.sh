#!/bin/bash
# Builds every fuzz target with clang, libFuzzer and ASan+UBSan into build-fuzz (or $1).
# Run a target on its corpus afterwards, for example:
#   build-fuzz/bin/fuzz_birdfile -max_total_time=180 fuzz/corpus/fuzz_birdfile
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-fuzz}"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DSANITIZE=address -DUPDATER_FUZZ=ON \
  -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
cmake --build "$build" --target fuzz_all -j2
