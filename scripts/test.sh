#!/usr/bin/env bash
# Builds everything and runs every test: the plain build (with the install
# and package tests), then the same tests under AddressSanitizer +
# UndefinedBehaviorSanitizer, then the concurrency tests under
# ThreadSanitizer, a short run of every fuzz target, the aarch64 cross-build
# with its unit tests under user-mode emulation, the end-to-end tests on the
# emulated aarch64 co-processor, and the Debian packages of
# both architectures through lintian. Every tree comes from its preset in
# CMakePresets.json (warnings are errors there).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
status=0
run() {  # run NAME PRESET [CTEST-ARGS...]
  local name=$1 preset=$2; shift 2
  echo "=== $name"
  ctest --preset "$preset" -j"$jobs" "$@" || status=1
}
scripts/build.sh plain
run "tests" plain
scripts/build.sh asan
# The install and package tests check files, not memory: they run once, above.
run "tests under address,undefined sanitizers" asan
scripts/build.sh tsan
run "concurrency tests under thread sanitizer" tsan
# The emulated co-processor: its guest from the cache (filled on the first
# run: packages, kernel tree, driver module, cross build), then the tests
# labelled vm, which the presets above leave out.
echo "=== tests on the emulated co-processor"
if sim/morvik-vm prepare; then
  ctest --test-dir build -L vm --output-on-failure -j"$jobs" || status=1
else
  echo "morvik-vm prepare failed"; status=1
fi
echo "=== fuzz targets, 20 s each"
scripts/fuzz.sh 20 || status=1
echo "=== aarch64 cross-build, unit tests under emulation"
scripts/cross-test.sh || status=1
echo "=== Debian packages: amd64 and arm64"
scripts/package.sh plain || status=1
scripts/package.sh aarch64 || status=1
exit $status
