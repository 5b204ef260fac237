#!/usr/bin/env bash
# setup.sh [--cross]: installs the Debian packages the build, the tests and
# the packaging need, if any is missing (as root, or with sudo). --cross adds
# the aarch64 cross compiler, the arm64 development packages and the
# emulator the cross build and its tests need.
set -euo pipefail
PACKAGES=(g++ cmake ninja-build pkg-config protobuf-compiler libprotobuf-dev
          libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
          bubblewrap tcpdump iproute2 clang libclang-rt-14-dev valgrind util-linux
          dpkg-dev fakeroot file binutils lintian man-db groff-base gzip)
CROSS_PACKAGES=(g++-aarch64-linux-gnu qemu-user
                libprotobuf-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64)
[[ ${1:-} == --cross ]] && PACKAGES+=("${CROSS_PACKAGES[@]}")
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  if [[ ${1:-} == --cross ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
