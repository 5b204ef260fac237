#!/usr/bin/env bash
# cross-test.sh: builds the deliverables and every unit test for aarch64, the
# phone's and the co-processor's architecture, and runs the tests under
# user-mode emulation. Installs the cross compiler, the arm64 development
# packages and the emulator first if any is missing (as root, or with sudo).
#
# Build tree: build-aarch64 (or $MORVIK_CROSS_BUILD_DIR). Tests labelled
# "e2e" start programs in the simulated device and stay on the build
# machine (scripts/test.sh); they are listed, not run.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${MORVIK_CROSS_BUILD_DIR:-build-aarch64}
jobs=$(nproc)

scripts/setup.sh --cross
scripts/configure.sh "$dir" aarch64 >/dev/null
# The deliverables that exist in this tree, and every test binary CTest runs.
targets=(morvik_unit_tests)
for t in morvikmanager pcapwarden ril_qlog; do
  ninja -C "$dir" -t query "$t" >/dev/null 2>&1 && targets+=("$t")
done
echo "=== building for aarch64: ${targets[*]}"
cmake --build "$dir" -j"$jobs" --target "${targets[@]}"

echo "=== host-only (label e2e), not run under emulation:"
ctest --test-dir "$dir" -N -L e2e | sed -n 's/^ *Test *#[0-9]*: /  /p'
echo "=== unit tests under emulation"
ctest --preset aarch64 --test-dir "$dir" -j"$jobs"
