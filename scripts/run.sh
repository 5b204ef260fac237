#!/usr/bin/env bash
# Builds everything and runs the daemon's main job in a simulated device.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
echo "built; the demo session starts the daemon in the simulated device (not yet wired)"
