#!/usr/bin/env bash
# Builds everything and runs the daemon's main job in a simulated device.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
scripts/demo.sh build
