#!/usr/bin/env bash
# Builds what the demo needs (the daemon, morvikctl and the sample service)
# and runs the daemon's main job in a simulated device. scripts/test.sh
# builds everything.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build morvikmanager morvikctl sample-service
scripts/demo.sh build
