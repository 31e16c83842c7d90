#!/usr/bin/env bash
# Builds the updater and shows it at work on its embedded defaults, against simulated devices:
#
#   - the reference update server (tools/update-server) at the tool's default address, with a small
#     firmware repository made by tools/birdtool: two builds for each device;
#   - a QuadHub on emulated USB and a LinkRouter on emulated USB with two modules (an AnalogIn and an
#     OctoHub) on the I2C network behind it (tools/usbsim);
#   - a DataLogger on TCP/IP (tools/vdev), answering network discovery.
#
# Then the tool lists the devices (-D), and for each device lists the server's builds (-B); it downloads
# each device's current build (-G) and puts it on the devices through their boot loaders (-U), several
# devices in one run (a list after -d); -D again shows the new versions the devices report after
# rebooting into what they received.
#
# Last, two bricked devices come back through their processors' ROM boot loaders: an LPC chip in its
# in-system-programming mode on a serial line (tools/lpcsim on a pseudo-terminal) and an i.MX chip in
# its serial download mode on USB (usbsim's HID boot ROM, which hands over to a recovery loader). For
# each, -N shows the chip's fingerprint and -U -t RECOVER puts the firmware the server names for that
# fingerprint back; the demo then checks what the chip's flash or the recovery loader holds.
#
# Network discovery multicasts, so the whole run happens inside a private network namespace (lo and a
# veth pair with 10.77.0.x addresses; tests/support/netns-run). Where no namespace can be made, the
# TCP/IP device is left out, and the demo says so, rather than multicasting on this machine's network.
#
# The build is the one scripts/test.sh makes (build/, same configuration), of the targets the installation
# takes: the tool, its man page and the kit's programs, so `cmake --install build` works after the demo alone.
# Every command of the tool shown must succeed and the recovered chips must hold their firmware: the demo
# shows every step as a user sees it, names each failure on standard error as it happens, and exits 1 at
# the end when anything failed (0 when everything did what it should).
set -eEuo pipefail
trap 'echo "demo: FAILED: line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR
cd "$(dirname "$0")/.."
root=$PWD
updater=$root/build/bin/updater
step_timeout=300   # seconds; no command of the demo comes near it, it only keeps a hang from lasting

serial_usb=40F5849A      # QuadHub on USB
serial_router=D272031D   # LinkRouter on USB
serial_left=2181F0EE     # AnalogIn behind the router, bus address 2
serial_right=2181F0EF    # OctoHub behind the router, bus address 6
serial_tcp=7E570001      # DataLogger on TCP/IP
serial_lpc=5A1E0010      # PowerRail with a bricked LPC processor
serial_imx=7C0A0042      # ThermoScan with a bricked i.MX processor
lpc_chip=0x1A2B3C4D,0x00C0FFEE,0x5EED0001,0x0BADF00D       # the LPC chip's fingerprint, words 0 to 3
imx_chip=(7E3A9901 00D1CE55 1234ABCD 0F0F1E1E)             # the i.MX chip's fingerprint, words 0 to 3

# Names a failure on standard error as it happens and records it for the summary at the end (the file is
# shared with the demo's parts that run inside usbsim).
fail() {  # <what failed>
  echo "demo: FAILED: $1" >&2
  printf '%s\n' "$1" >>"$UPDATER_DEMO_FAILURES"
}

# Runs the tool as a user would and shows the command line; a command that does not succeed is a failure
# of the demo, which goes on with the next step. The store is one of the demo's own (-i), so the demo starts
# from nothing and leaves the user's store alone; the server address is given only when the default one
# was taken.
step() {
  local args=("$@" -i "$UPDATER_DEMO_STORE") status=0
  [ -n "${UPDATER_DEMO_URL:-}" ] && args+=(-u "$UPDATER_DEMO_URL")
  printf '\n$ updater %s\n' "${args[*]}"
  timeout --foreground "$step_timeout" "$updater" "${args[@]}" || status=$?
  if [ $status -eq 124 ]; then
    fail "updater ${args[*]}: no end after $step_timeout s"
  elif [ $status -ne 0 ]; then
    fail "updater ${args[*]}: exit status $status"
  fi
  return 0
}

case "${1:-}" in
  --flow)
    # Runs with the emulated USB devices attached (inside usbsim); $2 is "net" when the TCP/IP
    # device is up.
    network=$2
    step -D
    [ "$network" = net ] && step -D -t TCP
    step -D -r $serial_router
    devices=($serial_usb $serial_router)
    [ "$network" = net ] && devices+=($serial_tcp)
    for serial in "${devices[@]}" $serial_left $serial_right; do
      step -B -d "$serial"
    done
    # Several devices at once: a list after -d. The devices on their own links are updated side by
    # side; the two modules behind the router share its link and go one after the other.
    list=$(IFS=,; echo "${devices[*]}")
    step -G -d "$list"
    step -U -d "$list"
    step -G -d $serial_left,$serial_right
    step -U -d $serial_left,$serial_right -r $serial_router
    step -D
    [ "$network" = net ] && step -D -t TCP
    step -D -r $serial_router
    exit 0
    ;;
  --recover-imx)
    # Runs with the i.MX boot ROM attached as a HID device (inside usbsim): $2 is -N or -U.
    if [ "$2" = -N ]; then
      step -N -s USB
    else
      step -U -t RECOVER -s USB
      step -D
    fi
    exit 0
    ;;
  --run)
    network=$2
    ;;
  "")
    bash scripts/deps.sh
    echo "Building the tool and the simulators in build/ (some minutes the first time)."
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    if ! cmake --build build -j "$(nproc)" --target installable >build/demo-build.log 2>&1; then
      cat build/demo-build.log >&2
      echo "demo: FAILED: the build (its log: build/demo-build.log)" >&2
      exit 1
    fi
    if command -v unshare >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
      exec tests/support/netns-run -- bash "$0" --run net
    fi
    echo "No private network namespace can be made here (unshare -n is not permitted): the TCP/IP device"
    echo "is left out, as its discovery would multicast on this machine's network."
    exec bash "$0" --run nonet
    ;;
  *)
    echo "usage: bash scripts/demo.sh" >&2
    exit 2
    ;;
esac

work=$(mktemp -d /tmp/updater-demo-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export UPDATER_DEMO_STORE=$work/store UPDATER_DEMO_FAILURES=$work/failures
mkdir -p "$UPDATER_DEMO_STORE"
: >"$UPDATER_DEMO_FAILURES"

# The repository: for each device, build 1234 (what the devices run now, 2.11.3) and build 1300
# (2.12.0, the server's current one). Each image is generic (serial number 00000000): the tool writes
# the device's serial number into it before sending. The firmware carries the version record the
# simulated device reports once it has rebooted into it.
repo=$work/repo
add_device() {  # <serial> <model name>
  local serial=$1 model=$2
  mkdir -p "$repo/devices/$serial"
  for build in 1234:2.11.3 1300:2.12.0; do
    local number=${build%%:*} version=${build#*:}
    cat >"$work/manifest" <<MANIFEST
descriptor build=$number version="$version" serial=00000000 model=$model
loader 0x20000000 random=2048:$number flags=1
firmware 0x00010000 version-record=$version:$number random=16368:$((number + 1)) flags=2
serial-offsets 0x00010100 0x00010200
loader-entry 0x20000040
MANIFEST
    build/bin/birdtool "$work/manifest" "$repo/devices/$serial/$number.bird"
  done
  printf '1300\nfw-%s\n' "$model" >"$repo/devices/$serial/current"
  printf '1234;2.11.3\n1300;2.12.0\n' >"$repo/devices/$serial/builds"
  printf 'eyJhbGciOiJub25lIn0.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmVk\n' >"$repo/devices/$serial/token"
}
add_device $serial_usb QuadHub
add_device $serial_router LinkRouter
add_device $serial_left AnalogIn
add_device $serial_right OctoHub
add_device $serial_tcp DataLogger

# Recovery files: the server names the device and build for a chip's fingerprint. The LPC file's images are
# scrambled for that one chip (the tool unscrambles them with the fingerprint it reads); the i.MX file is sent
# to the recovery loader as it is. Neither carries serial-number offsets: a recovery file is made for its device.
recovery_file() {  # <serial> <model> <fingerprint file name> <manifest lines...>
  local serial=$1 model=$2 chip=$3
  shift 3
  mkdir -p "$repo/devices/$serial" "$repo/recovery"
  printf 'descriptor build=1300 version=2.12.0 serial=%s model=%s\n' "$serial" "$model" >"$work/manifest"
  printf '%s\n' "$@" >>"$work/manifest"
  build/bin/birdtool "$work/manifest" "$repo/devices/$serial/1300.bird"
  printf '1300\nfw-%s\n' "$model" >"$repo/devices/$serial/current"
  printf '1300;2.12.0\n' >"$repo/devices/$serial/builds"
  printf '%s\n1300\n' "$serial" >"$repo/recovery/$chip"
}
head -c 20000 /dev/urandom >"$work/lpc-0.bin"
head -c 9000 /dev/urandom >"$work/lpc-1.bin"
recovery_file $serial_lpc PowerRail "$(echo ${lpc_chip//0x/} | tr , -)" \
  "firmware 0x00000000 scramble=$lpc_chip file=$work/lpc-0.bin" \
  "firmware 0x00010000 scramble=$lpc_chip file=$work/lpc-1.bin" \
  "firmware 0x0007FF00 hex=DEADBEEF"
head -c 30000 /dev/urandom >"$work/imx.bin"
recovery_file $serial_imx ThermoScan "$(IFS=-; echo "${imx_chip[*]}")" \
  "firmware 0x60000000 version-record=2.12.0:1300 file=$work/imx.bin"
# The default recovery loader, the build the server offers for DEADDEAD: run from the i.MX chip's RAM. It is
# loader blocks and the entry address only; it carries no firmware of its own.
mkdir -p "$repo/devices/DEADDEAD"
printf '%s\n' 'descriptor build=77 version=1.0.0 serial=DEADDEAD model=LIVE' 'loader 0x20000000 random=5000:77' \
  'loader-entry 0x20000400' >"$work/manifest"
build/bin/birdtool "$work/manifest" "$repo/devices/DEADDEAD/77.bird"
printf '77\nliveloader\n' >"$repo/devices/DEADDEAD/current"
printf '77;1.0.0\n' >"$repo/devices/DEADDEAD/builds"

# Waits for a started program to write its ready line into <file>.
await_line() {  # <file> <pid> <pattern>
  for _ in $(seq 200); do
    grep -q "$3" "$1" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || { cat "$1" >&2; return 1; }
    sleep 0.05
  done
  echo "demo: no \"$3\" from the program after 10 s" >&2
  return 1
}

# In a private namespace the default address 127.0.0.1:8740 is always free; elsewhere it may not be.
server_args=(--repo "$repo" --address 127.0.0.1 --port-file "$work/port")
build/bin/update-server "${server_args[@]}" --port 8740 2>"$work/server.log" &
pids+=($!)
if ! await_line "$work/port" "${pids[-1]}" . 2>/dev/null; then
  build/bin/update-server "${server_args[@]}" --port 0 2>"$work/server.log" &
  pids+=($!)
  await_line "$work/port" "${pids[-1]}" .
  export UPDATER_DEMO_URL="http://127.0.0.1:$(cat "$work/port")/cgi/u"
fi
echo "Reference update server on 127.0.0.1:$(cat "$work/port")."
echo "Devices: $serial_usb (USB), router $serial_router (USB) with $serial_left and $serial_right behind it."

if [ "$network" = net ]; then
  build/bin/vdev --tcp 10.77.0.1:0 --discovery --serial $serial_tcp --model 13 --module 20 --name "bench logger" \
    --restart-ms 100 >"$work/vdev.log" 2>&1 &
  pids+=($!)
  await_line "$work/vdev.log" "${pids[-1]}" "^listening"
  echo "Device $serial_tcp on TCP/IP at $(sed -n 's/^listening //p' "$work/vdev.log")."
fi

# The tool runs under usbsim, which attaches the emulated USB devices for the command it runs.
build/bin/usbsim \
  --device "serial=$serial_usb,model=4,module=6,name=bench hub,restart-ms=100" \
  --device "serial=$serial_router,model=23,module=4,name=rack router,restart-ms=100,bus-module=2:$serial_left:17:left,bus-module=6:$serial_right:5:right,bus-module-option=2:restart-ms=100,bus-module-option=6:restart-ms=100" \
  -- bash "$0" --flow "$network" || fail "usbsim with the devices: exit status $?"

echo
echo "Bricked devices: $serial_lpc (an LPC chip on a serial line) and $serial_imx (an i.MX chip on USB)."
build/bin/lpcsim --serial $lpc_chip --flash-dump "$work/lpc-flash.bin" >"$work/lpc.out" 2>"$work/lpc.err" &
lpc_pid=$!
pids+=($lpc_pid)
await_line "$work/lpc.out" $lpc_pid "^pty "
pty=$(sed -n 's/^pty //p' "$work/lpc.out")
step -N -s "$pty"
# Once it has answered, the boot loader stays synchronised: the chip is power-cycled into its ISP mode
# again before the recovery, as a user does.
kill $lpc_pid
wait $lpc_pid 2>/dev/null || true
build/bin/lpcsim --serial $lpc_chip --flash-dump "$work/lpc-flash.bin" >"$work/lpc.out" 2>"$work/lpc.err" &
lpc_pid=$!
pids+=($lpc_pid)
await_line "$work/lpc.out" $lpc_pid "^pty "
pty=$(sed -n 's/^pty //p' "$work/lpc.out")
echo "(the chip is powered up in its ISP mode again)"
step -U -t RECOVER -s "$pty"
kill $lpc_pid
wait $lpc_pid 2>/dev/null || true
if cmp -s -n 20000 "$work/lpc-0.bin" "$work/lpc-flash.bin" &&
  cmp -s -n 9000 -i 0:65536 "$work/lpc-1.bin" "$work/lpc-flash.bin"; then
  echo "The chip's flash holds the firmware, unscrambled."
else
  echo "The chip's flash does not hold the firmware."
  fail "the LPC chip's flash does not hold the firmware"
fi

# The recovery loader answers the chip's fingerprint (system option 39, word 3 first) and takes the firmware.
# -N restarts the chip when it has read the fingerprint; a bricked i.MX chip then waits in its serial
# download mode again, which the demo plays by attaching the boot ROM afresh.
words="${imx_chip[3]}/${imx_chip[2]}/${imx_chip[1]}/${imx_chip[0]}"
for command in -N -U; do
  build/bin/usbsim --hid-sdp "otp=1:2,dump-dir=$work" \
    --liveloader "serial=DEADDEAD,model=20,restart-ms=100,image-dump=$work/imx-live.dump,entity=3:0:39:u32[]:$words" \
    -- bash "$0" --recover-imx $command || fail "usbsim with the i.MX boot ROM ($command): exit status $?"
done
# The dump: "VDEVIMG1", the block count, then the firmware block: header byte, length, load address, image
# (the version record, then the file's bytes).
if cmp -s -n 30000 -i 37:0 "$work/imx-live.dump" "$work/imx.bin"; then
  echo "The recovery loader received the firmware whole."
else
  echo "The recovery loader did not receive the firmware."
  fail "the i.MX recovery loader did not receive the firmware"
fi

echo
if [ -s "$UPDATER_DEMO_FAILURES" ]; then
  echo "demo: FAILED: $(wc -l <"$UPDATER_DEMO_FAILURES") step(s) did not do what they should:" >&2
  sed 's/^/  /' "$UPDATER_DEMO_FAILURES" >&2
  exit 1
fi
echo "Demo done: every step did what it should."
