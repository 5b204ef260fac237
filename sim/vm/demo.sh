#!/usr/bin/env bash
# demo.sh [BUILD_DIR]: a short session with the manager daemon on the
# emulated co-processor.
#
# Creates a device (sim/morvik-vm), boots it with the daemon under the
# guest's init and drives it from the host with morvikctl: a service, a push,
# clock modes read back from the driver's kernel attributes, a suspend woken
# by the next request, forwarded log entries. Then it stops the guest and
# removes the device. Builds nothing: BUILD_DIR (default $MORVIK_BUILD_DIR,
# else build) must hold the host build, and "sim/morvik-vm prepare" must
# have filled the cache.
set -euo pipefail

readonly REPO_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${1:-${MORVIK_BUILD_DIR:-build}}
[[ $BUILD_DIR == /* ]] || BUILD_DIR=$REPO_DIR/$BUILD_DIR
readonly BUILD_DIR
readonly CTL=$BUILD_DIR/host/morvikctl/morvikctl
readonly VM=$REPO_DIR/sim/morvik-vm
export MORVIK_BUILD_DIR=$BUILD_DIR

[[ -x $CTL ]] || { echo "demo: $CTL is missing; build first (scripts/build.sh build)" >&2; exit 2; }

ROOT="" GUEST="" WORK=$(mktemp -d "${TMPDIR:-/tmp}/morvik-vm-demo.XXXXXX")
cleanup() {
  if [[ -n $GUEST ]]; then
    kill "$GUEST" 2>/dev/null || true
    wait "$GUEST" 2>/dev/null || true
  fi
  [[ -n $ROOT ]] && "$VM" destroy "$ROOT"
  rm -rf "$WORK"
}
trap cleanup EXIT

heading() { printf '\n== %s\n' "$*"; }
ctl() {
  printf '$ morvikctl %s\n' "$*"
  local status=0
  "$CTL" "$@" 2>&1 || status=$?
  ((status == 0)) || printf '[exit status %d]\n' "$status"
}
console_waits_for() {  # console_waits_for TEXT: at most 60 s
  local deadline=$((SECONDS + 60))
  until grep -q "$1" "$WORK/console"; do
    ((SECONDS < deadline)) || { echo "demo: the guest never printed: $1" >&2; return 1; }
    sleep 0.05
  done
}

heading "boot the emulated co-processor"
ROOT=$("$VM" create --no-build)
"$VM" run --root "$ROOT" 2>"$WORK/console" &
GUEST=$!
export MORVIK_LINK_DIR=$ROOT/dev/socket/morvik
ctl ping --connect-timeout 120

heading "services and files"
ctl start merlin
head -c $((8 << 20)) /dev/urandom >"$WORK/blob.bin"
ctl push merlin "$WORK/blob.bin" data/blob.bin
printf '$ (guest) md5sum /data/services/2/data/blob.bin\n'
"$VM" exec "$ROOT" md5sum /data/services/2/data/blob.bin
printf '  (host)  %s\n' "$(md5sum <"$WORK/blob.bin")"
ctl stop merlin

heading "clock modes, read back from the driver"
ctl clock functional --reply
for f in /sys/kernel/kvo_freq_cool/cpu_freq /sys/kernel/kvo_freq_cool/ipu_freq \
         /sys/kernel/kvo_freq_cool/lpddr_freq /sys/devices/platform/200000.pcie/power_mode; do
  printf '  %-46s "%s"\n' "$f" "$("$VM" read "$ROOT" "$f" | tr -d '\0')"
done

heading "suspend, woken by the next request"
ctl suspend
console_waits_for "morvik-vm: suspending"
echo "  the guest sleeps"
ctl ping
console_waits_for "after the wake-up"
grep -o "morvik-vm: resumed [0-9.]* ms after the wake-up" "$WORK/console" | sed 's/^/  /'

heading "log entries of guest programs"
"$CTL" logs --follow --min info >"$WORK/logs" 2>/dev/null &
logs=$!
deadline=$((SECONDS + 60))
until [[ -s $WORK/logs ]] || ((SECONDS >= deadline)); do
  "$VM" exec "$ROOT" /system/bin/nimbari-log -t demo "hello from the guest"
  sleep 0.2
done
kill "$logs" 2>/dev/null; wait "$logs" 2>/dev/null || true
sed 's/^/  /' "$WORK/logs" | head -n 3

heading "the guest's console (last lines)"
tail -n 8 "$WORK/console" | sed 's/^/  /'
