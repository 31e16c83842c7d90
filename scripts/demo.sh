#!/usr/bin/env bash
# Builds the updater and shows it at work on its embedded defaults, in a scratch store.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target updater >/dev/null

store=$(mktemp -d /tmp/updater-demo-XXXXXX)
trap 'rm -rf "$store"' EXIT
updater=build/bin/updater
step() { printf '\n$ %s\n' "$*"; "$@" || printf '(exit status %d)\n' "$?"; }

step "$updater" -h
step "$updater" -I -i "$store"
step ls -la "$store"
