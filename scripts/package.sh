#!/usr/bin/env bash
# package.sh [TREE]: builds the Debian packages of one build tree and checks
# them with lintian.
#
#   scripts/package.sh            # amd64 packages from build/ (plain preset)
#   scripts/package.sh aarch64    # arm64 packages from the cross build
#
# TREE is a preset or its folder, as for scripts/build.sh. Only what the
# packages hold is built (target morvik_installed). The packages land in
# <tree>/packages: morvik-manager, pcapwarden, morvik-platform, libril-qlog1,
# libril-qlog-dev, morvik-tools and morvik-sim. Exit status 0 when every
# package was built and lintian found no error.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-plain}
case $tree in
  plain|build) dir=build ;;
  aarch64|build-aarch64) dir=build-aarch64 ;;
  *) dir=$tree ;;
esac

if [[ $dir == build-aarch64 ]]; then scripts/setup.sh --cross; else scripts/setup.sh; fi
scripts/build.sh "$tree" morvik_installed

# dpkg-shlibdeps looks up the target's libraries (and uses its objdump)
# by the host architecture that dpkg-architecture reports.
arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")/\1/p' "$dir/CPackConfig.cmake")
arch=${arch:-$(dpkg --print-architecture)}
rm -rf "$dir/packages"
DEB_HOST_ARCH=$arch cpack --config "$dir/CPackConfig.cmake" -B "$dir/packages" >"$dir/cpack.log" 2>&1 || {
  cat "$dir/cpack.log" >&2
  exit 1
}
echo "=== packages ($arch) in $dir/packages"
for deb in "$dir"/packages/*.deb; do
  printf '%-40s %s\n' "$(basename "$deb")" "$(dpkg-deb -f "$deb" Depends)"
done
echo "=== lintian"
lintian --fail-on error "$dir"/packages/*.deb
