#!/usr/bin/env bash
# soak.sh [SECONDS]: runs the daemon's soak test for SECONDS (default 600,
# ten minutes) instead of the 30 seconds of the test suite.
#
# The soak starts morvikmanager in a simulated device and loads it with a
# log flood, pushes and deletes, services that start, stop, exit and get
# killed, clock requests and suspends, and peers that hang up and connect
# again; then it checks that nothing was lost and that the daemon's
# descriptors, threads and memory are back where they started. It prints
# its seed and, at the end, what it did.
#
# Environment: MORVIK_BUILD_DIR, the build tree to use (default build; it
# is configured and the test built as needed); MORVIK_SOAK_SEED, the seed of
# the soak's choices (default the test's fixed seed). Exit status 0 when the
# soak passed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
if [[ ! $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/soak.sh [SECONDS]" >&2
  exit 2
fi
dir=${MORVIK_BUILD_DIR:-build}
scripts/configure.sh "$dir" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target soak_test
MORVIK_BUILD_DIR=$(cd "$dir" && pwd)
export MORVIK_BUILD_DIR
export MORVIK_SOAK_SECONDS=$seconds
exec "$MORVIK_BUILD_DIR/tests/soak/soak_test"
