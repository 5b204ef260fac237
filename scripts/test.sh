#!/usr/bin/env bash
# Builds everything and runs every test: the plain build, then the same tests
# under AddressSanitizer + UndefinedBehaviorSanitizer, then the concurrency
# tests under ThreadSanitizer, a short run of every fuzz target, and the
# aarch64 cross-build with its unit tests under user-mode emulation.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
status=0
run() {  # run NAME DIR CTEST-ARGS...
  local name=$1 dir=$2; shift 2
  echo "=== $name"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@" || status=1
}
scripts/build.sh build
run "tests" build
scripts/build.sh build-asan -DMORVIK_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run "tests under address,undefined sanitizers" build-asan
scripts/build.sh build-tsan -DMORVIK_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1 run "concurrency tests under thread sanitizer" build-tsan -L concurrency
echo "=== fuzz targets, 20 s each"
scripts/fuzz.sh 20 || status=1
echo "=== aarch64 cross-build, unit tests under emulation"
scripts/cross-test.sh || status=1
exit $status
