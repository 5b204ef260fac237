#!/usr/bin/env bash
# vm-figures.sh: the emulated co-processor's figures, each measured in one
# run, next to the simulated device where there is one to compare with:
#   - time from "morvik-vm create" to the first answered watchdog
#   - push throughput of 64 MiB and 512 MiB against cp inside the guest
#   - watchdog round trip and service start, emulated and simulated
#   - time from the wake-up request to the resumed guest, and the round trip
#     of the request that woke it
# Needs a prepared cache (sim/morvik-vm prepare) and the host build
# ($MORVIK_BUILD_DIR, default build/) with morvikctl and morvikmanager.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
BUILD=${MORVIK_BUILD_DIR:-$REPO/build}
CTL=$BUILD/host/morvikctl/morvikctl
ROUNDS=${VM_FIGURE_ROUNDS:-20}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vm-figures.XXXXXX")
VM_PID="" SIM_PID="" VM_DIR="" SIM_DIR=""

cleanup() {
  if [[ -n $VM_PID ]]; then kill "$VM_PID" 2>/dev/null || true; wait "$VM_PID" 2>/dev/null || true; fi
  if [[ -n $SIM_PID ]]; then kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
  if [[ -n $VM_DIR ]]; then sim/morvik-vm destroy "$VM_DIR"; fi
  if [[ -n $SIM_DIR ]]; then sim/morvik-sim destroy "$SIM_DIR"; fi
  rm -rf "$WORK"
  VM_PID="" SIM_PID="" VM_DIR="" SIM_DIR=""
}
trap cleanup EXIT

now_ms() { date +%s%3N; }
# Service starts are whole morvikctl runs: milliseconds are fine enough.
# The median of numbers on standard input.
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# Watchdog round trips (ms, as morvikctl measures them) and service starts
# (ms, the whole start command) against the link directory in $1.
link_figures() {
  local link=$1 label=$2 i
  for ((i = 0; i < ROUNDS; i++)); do
    MORVIK_LINK_DIR=$link "$CTL" ping | sed -n 's/watchdog answered in \([0-9.]*\) ms/\1/p'
  done | median | xargs printf '%-10s watchdog round trip (median of %d): %s ms\n' "$label" "$ROUNDS"
  for ((i = 0; i < ROUNDS; i++)); do
    local t0 t1
    t0=$(now_ms)
    MORVIK_LINK_DIR=$link "$CTL" start merlin >/dev/null || { echo "start failed" >&2; exit 1; }
    t1=$(now_ms)
    MORVIK_LINK_DIR=$link "$CTL" stop merlin >/dev/null || { echo "stop failed" >&2; exit 1; }
    echo $((t1 - t0))
  done | median | xargs printf '%-10s service start (median of %d): %s ms\n' "$label" "$ROUNDS"
}

echo "=== emulated co-processor"
t0=$(now_ms)
VM_DIR=$(sim/morvik-vm create --no-build)
sim/morvik-vm run --root "$VM_DIR" --memory 3072 2>"$WORK/console" &
VM_PID=$!
MORVIK_LINK_DIR=$VM_DIR/dev/socket/morvik "$CTL" ping --connect-timeout 120 >/dev/null
t1=$(now_ms)
echo "create to first answered watchdog: $((t1 - t0)) ms"

export MORVIK_LINK_DIR=$VM_DIR/dev/socket/morvik
for mib in 64 512; do
  head -c "$((mib << 20))" /dev/urandom >"$WORK/blob"
  t0=$(now_ms)
  "$CTL" push merlin "$WORK/blob" blob.bin --timeout 600 >/dev/null
  t1=$(now_ms)
  rm -f "$WORK/blob"
  c0=$(now_ms)
  sim/morvik-vm exec "$VM_DIR" cp /data/services/2/blob.bin /data/copy.bin
  c1=$(now_ms)
  sim/morvik-vm exec "$VM_DIR" rm -f /data/services/2/blob.bin /data/copy.bin
  awk -v mib="$mib" -v push=$((t1 - t0)) -v cp=$((c1 - c0)) 'BEGIN {
    printf "push %d MiB: %.1f MiB/s (%d ms); cp inside the guest: %.1f MiB/s (%d ms); push/cp %.2f\n",
           mib, mib * 1000 / push, push, mib * 1000 / cp, cp, cp / push }'
done

"$CTL" suspend >/dev/null
until grep -q "morvik-vm: suspending" "$WORK/console"; do sleep 0.1; done
"$CTL" ping | sed 's/^/request that woke the guest: /'
until grep -q "after the wake-up" "$WORK/console"; do sleep 0.1; done
grep -o "resumed [0-9.]* ms after the wake-up" "$WORK/console" | sed 's/^/wake-up byte to /'

link_figures "$MORVIK_LINK_DIR" emulated
unset MORVIK_LINK_DIR

echo "=== simulated device"
SIM_DIR=$(sim/morvik-sim create --sample-service "$BUILD/sim/sample-service")
MORVIK_BUILD_DIR=$BUILD sim/morvik-sim run --root "$SIM_DIR" -- "$BUILD/manager/server/morvikmanager" \
  2>/dev/null &
SIM_PID=$!
MORVIK_LINK_DIR=$SIM_DIR/dev/socket/morvik "$CTL" ping --connect-timeout 30 >/dev/null
link_figures "$SIM_DIR/dev/socket/morvik" simulated

cleanup
trap - EXIT
