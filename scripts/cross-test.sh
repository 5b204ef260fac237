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

HOST_PACKAGES=(g++-aarch64-linux-gnu qemu-user)
TARGET_PACKAGES=(libprotobuf-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64)

scripts/setup.sh  # the build machine's compiler, CMake, Ninja and protoc
missing=()
for p in "${HOST_PACKAGES[@]}" "${TARGET_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  dpkg --print-foreign-architectures | grep -qx arm64 || $SUDO dpkg --add-architecture arm64
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null
fi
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
ctest --test-dir "$dir" --output-on-failure -j"$jobs" -LE e2e
