#!/usr/bin/env bash
# Builds the updater and shows it at work on its embedded defaults: the reference update server is
# started on loopback (at the tool's default address when that port is free) over a small firmware
# repository made with birdtool, and the tool lists, downloads, checks and keeps builds in a scratch
# store.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target updater update-server birdtool >/dev/null

work=$(mktemp -d /tmp/updater-demo-XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
updater=$PWD/build/bin/updater
step() { printf '\n$ %s\n' "$*"; "$@" || printf '(exit status %d)\n' "$?"; }

# A repository with one device and two builds of its firmware.
serial=40F5849A
repo=$work/repo
mkdir -p "$repo/devices/$serial"
for build in 1234:2.11.3 1300:2.12.0; do
  number=${build%%:*} version=${build#*:}
  cat >"$work/$number.manifest" <<MANIFEST
descriptor build=$number version="$version" serial=00000000 model=QuadHub
loader 0x20000000 fill=2048:1 flags=1
firmware 0x00010000 fill=65536:$((number % 251)) flags=2
serial-offsets 0x00010100 0x00010200
loader-entry 0x20000040
MANIFEST
  build/bin/birdtool "$work/$number.manifest" "$repo/devices/$serial/$number.bird"
done
printf '1300\nfw-quadhub\n' >"$repo/devices/$serial/current"
printf '1234;2.11.3\n1300;2.12.0\n' >"$repo/devices/$serial/builds"
printf 'eyJhbGciOiJub25lIn0.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmVk\n' >"$repo/devices/$serial/token"

# The server, at the default address when it is free, else on any free loopback port.
start_server() {  # <port>
  rm -f "$work/port"
  build/bin/update-server --repo "$repo" --address 127.0.0.1 --port "$1" --port-file "$work/port" \
    2>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/port" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || { server_pid=; return 1; }
    sleep 0.05
  done
  return 1
}
url=()
if ! start_server 8740; then
  start_server 0 || { cat "$work/server.log"; exit 1; }
  url=(-u "http://127.0.0.1:$(cat "$work/port")/cgi/u")
fi
echo "reference update server on 127.0.0.1:$(cat "$work/port") serving $repo"

store=$work/home
step "$updater" "${url[@]}" -B -d $serial -i "$store"
step "$updater" "${url[@]}" -G -d $serial -i "$store"
step "$updater" "${url[@]}" -G -d $serial -b 1234 -i "$store"
step "$updater" "${url[@]}" -L -d $serial -i "$store"
step "$updater" -C -f "$store/updater/$serial/1300.bird" -i "$store"
step "$updater" -I -d $serial -i "$store"
step "$updater" -I -i "$store"
step "$updater" "${url[@]}" -J -d $serial -i "$store"
step "$updater" "${url[@]}" -G -d $serial -b 99 -i "$store"
