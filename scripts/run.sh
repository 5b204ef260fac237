#!/usr/bin/env bash
# Builds what the demo needs (the daemon, morvikctl, its agent and the sample service)
# and runs the daemon's main job in a simulated device. scripts/test.sh
# builds everything.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
targets=(morvikmanager morvikctl sample-service)
# The agent morvikctl starts on first use, where the tree has one.
dir=$(scripts/configure.sh build)
ninja -C "$dir" -t query morvik-agent >/dev/null 2>&1 && targets+=(morvik-agent)
scripts/build.sh build "${targets[@]}"
scripts/demo.sh build
