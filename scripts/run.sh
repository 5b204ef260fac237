#!/usr/bin/env bash
# run.sh [--vm]: builds what the demo needs (the daemon, morvikctl, its agent
# and the sample service) and runs the daemon's main job in a simulated
# device; with --vm, in the emulated aarch64 co-processor instead (its guest
# is prepared first: packages, kernel, driver module and the cross build).
# scripts/test.sh builds everything.
set -euo pipefail
cd "$(dirname "$0")/.."
vm=0
case ${1:-} in
  --vm) vm=1 ;;
  "") ;;
  *) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
scripts/setup.sh
targets=(morvikmanager morvikctl sample-service)
# The agent morvikctl starts on first use, where the tree has one.
dir=$(scripts/configure.sh build)
ninja -C "$dir" -t query morvik-agent >/dev/null 2>&1 && targets+=(morvik-agent)
if ((vm)); then
  targets+=(morvik-vm-host)
  scripts/build.sh build "${targets[@]}"
  sim/morvik-vm prepare
  exec sim/vm/demo.sh build
fi
scripts/build.sh build "${targets[@]}"
scripts/demo.sh build
