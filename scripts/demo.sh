#!/usr/bin/env bash
# demo.sh [BUILD_DIR]: a short session with the manager daemon.
#
# Creates a fresh simulated device, starts morvikmanager inside it in the
# background the way the device's init does (started again whenever it
# exits) and drives it from the host with morvikctl through each of its
# capabilities, printing the real output; every morvikctl goes through the
# agent the first one starts. Then it shows the daemon restarting under a
# running agent, ends the runner and removes the device. Builds nothing:
# BUILD_DIR (default $MORVIK_BUILD_DIR, else build) must hold a finished
# build.
set -euo pipefail

readonly REPO_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${1:-${MORVIK_BUILD_DIR:-build}}
[[ $BUILD_DIR == /* ]] || BUILD_DIR=$REPO_DIR/$BUILD_DIR
readonly BUILD_DIR
readonly DAEMON=$BUILD_DIR/manager/server/morvikmanager
readonly CTL=$BUILD_DIR/host/morvikctl/morvikctl
readonly AGENT=$BUILD_DIR/host/morvikctl/morvik-agent
readonly SAMPLE_SERVICE=$BUILD_DIR/sim/sample-service
readonly SIM=$REPO_DIR/sim/morvik-sim

for program in "$DAEMON" "$CTL" "$AGENT" "$SAMPLE_SERVICE"; do
  if [[ ! -x $program ]]; then
    echo "demo: $program is missing; build first (scripts/build.sh build)" >&2
    exit 2
  fi
done
export MORVIK_BUILD_DIR=$BUILD_DIR

ROOT=""
WORK=$(mktemp -d "${TMPDIR:-/tmp}/morvik-demo.XXXXXX")
RUNNER=""
DAEMON_PID=""

# The daemon among the runner's descendants (bubblewrap stands between).
daemon_pid() {
  local pid ancestor
  for pid in $(pgrep -f -- "^$DAEMON\$" || true); do
    ancestor=$pid
    while ((ancestor > 1)); do
      if ((ancestor == RUNNER)); then
        echo "$pid"
        return 0
      fi
      ancestor=$(awk '{print $4}' "/proc/$ancestor/stat" 2>/dev/null) || break
    done
  done
  return 1
}

cleanup() {
  # The runner has a process group of its own; it holds the daemon and every
  # service the daemon started.
  if [[ -n $RUNNER ]]; then
    kill -KILL -- "-$RUNNER" 2>/dev/null || true
    wait "$RUNNER" 2>/dev/null || true
  fi
  [[ -n $ROOT ]] && "$SIM" destroy "$ROOT"
  rm -rf "$WORK"
}
trap cleanup EXIT

heading() { printf '\n== %s\n' "$*"; }
note() { printf '%s\n' "$*"; }

# Runs morvikctl as a user would type it and shows the exit status when it is
# not 0.
ctl() {
  printf '$ morvikctl %s\n' "$*"
  local status=0
  "$CTL" "$@" 2>&1 || status=$?
  ((status == 0)) || printf '[exit status %d]\n' "$status"
}

# Shows a device file, dropping the NUL padding the kernel files may carry.
device_file() {  # device_file DEVICE_PATH
  printf '  %-46s %s\n' "$1" "\"$(tr -d '\0\n' <"$ROOT$1")\""
}

clock_files() {
  local f
  for f in /sys/kernel/kvo_freq_cool/cpu_freq /sys/kernel/kvo_freq_cool/ipu_freq \
           /sys/kernel/kvo_freq_cool/lpddr_freq /sys/kernel/kvo_freq_cool/ipu_clock_gating \
           /sys/kernel/kvo_freq_cool/sys200 /sys/devices/platform/200000.pcie/power_mode; do
    device_file "$f"
  done
}

# Polls until a command succeeds, for at most the given seconds.
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    if ((SECONDS >= deadline)); then
      echo "demo: timed out waiting for: $*" >&2
      return 1
    fi
    sleep 0.05
  done
}

heading "A fresh simulated device"
ROOT=$("$SIM" create)
export MORVIK_LINK_DIR=$ROOT/dev/socket/morvik
note "device root: $ROOT"
note "link:        $MORVIK_LINK_DIR"
setsid "$SIM" run --restart --root "$ROOT" -- "$DAEMON" >"$WORK/daemon.log" 2>&1 &
RUNNER=$!
wait_for 10 daemon_pid >/dev/null
DAEMON_PID=$(daemon_pid)
note "morvikmanager runs inside it as pid $DAEMON_PID, restarted whenever it exits"

heading "Watchdog"
note "(the first command starts morvik-agent, which holds the link for every later one)"
ctl ping --connect-timeout 10
ctl agent status

heading "Starting a built-in service"
ctl start merlin
ctl start merlin
ctl start plover
ctl status

heading "Pushing a file, and deleting it"
# Local files are made in the work directory and named relative to it.
cd "$WORK"
printf 'calibration table v2\n' >notes.txt
ctl push merlin notes.txt docs/notes.txt
note "on the device:"
device_file /data/services/2/docs/notes.txt
ctl delete merlin docs/notes.txt
[[ -e $ROOT/data/services/2/docs/notes.txt ]] || note "  /data/services/2/docs/notes.txt is gone"
note "a path outside the service's directory is refused:"
ctl push merlin notes.txt ../1/notes.txt
ctl delete merlin docs/never-pushed.txt

heading "Pushing a service program, and log entries forwarded from it"
cp "$SAMPLE_SERVICE" plover_server
printf 'log plover: loaded from /data/services/4\nlog plover: ready\n' >plover_server.conf
ctl push plover plover_server plover_server
ctl push plover plover_server.conf plover_server.conf
note "\$ morvikctl logs --follow --count 2 &"
"$CTL" logs --follow --count 2 >"$WORK/logs.out" 2>"$WORK/logs.err" &
LOGS=$!
wait_for 10 grep -qs forwarding "$WORK/logs.err"
ctl start plover
LOGS_STATUS=0
wait "$LOGS" || LOGS_STATUS=$?
note "what logs printed:"
sed 's/^/  /' "$WORK/logs.err" "$WORK/logs.out"
((LOGS_STATUS == 0)) || note "[exit status $LOGS_STATUS]"
note "from now on the daemon prints entries on its own standard streams:"
ctl logs --output console

heading "Clock modes"
note "kernel files before:"
clock_files
ctl clock functional --reply
clock_files
ctl clock lower --reply
clock_files
note "'unknown' is answered as asked, and medium-high is applied:"
ctl clock unknown --reply
clock_files

heading "Suspend"
device_file /sys/power/state
ctl suspend
wait_for 10 grep -q mem "$ROOT/sys/power/state"
device_file /sys/power/state
ctl ping

heading "Status reports, watched while other commands go on"
note "\$ morvikctl watch --count 2 &"
"$CTL" watch --count 2 >"$WORK/watch.out" 2>"$WORK/watch.err" &
WATCH=$!
wait_for 10 grep -qs watching "$WORK/watch.err"
ctl start wren
ctl stop wren
WATCH_STATUS=0
wait "$WATCH" || WATCH_STATUS=$?
note "what watch printed:"
sed 's/^/  /' "$WORK/watch.err" "$WORK/watch.out"
((WATCH_STATUS == 0)) || note "[exit status $WATCH_STATUS]"

heading "Stopping services: each stop waits for the exit report"
ctl stop merlin
ctl stop plover
ctl stop merlin

heading "The daemon restarts; the agent connects again by itself"
note "killing morvikmanager (pid $DAEMON_PID) as a crash would"
kill -KILL "$DAEMON_PID"
OLD_DAEMON_PID=$DAEMON_PID
daemon_restarted() { local pid; pid=$(daemon_pid) && [[ $pid != "$OLD_DAEMON_PID" ]]; }
wait_for 30 daemon_restarted
DAEMON_PID=$(daemon_pid)
note "the runner started it again as pid $DAEMON_PID"
ctl ping --connect-timeout 10
ctl status

heading "Shutting the daemon down"
kill -TERM "$RUNNER"
DAEMON_STATUS=0
wait "$RUNNER" || DAEMON_STATUS=$?
RUNNER=""
note "the runner ended with status $DAEMON_STATUS (SIGTERM ends it and the daemon)"

heading "The daemon's own log"
sed 's/^/  /' "$WORK/daemon.log"

heading "Removing the device"
"$SIM" destroy "$ROOT"
note "removed $ROOT; the agent ends with its link directory"
ROOT=""
