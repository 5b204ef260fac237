#!/usr/bin/env bash
# configure.sh TREE [PRESET]: configures one build tree from its preset in
# CMakePresets.json and prints the tree's folder.
#
# TREE is a preset (plain, asan, tsan, fuzz, aarch64, release), whose folder
# is then build, build-asan, ..., or a folder: build-asan and the like take
# their preset by name, any other folder the plain preset unless PRESET names
# one. The tree is configured on every run (about a second), so it always
# has the preset's flags: a tree made earlier with other flags is brought back
# to them instead of keeping them silently. CMake's output is shown only when
# the configuration fails.
set -euo pipefail
cd "$(dirname "$0")/.."
(($#)) || { sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
tree=$1
preset=${2:-}

case $tree in
  plain) dir=build ;;
  asan|tsan|fuzz|aarch64|release) dir=build-$tree ;;
  *) dir=$tree ;;
esac
if [[ -z $preset ]]; then
  case $(basename "$dir") in
    build-asan) preset=asan ;;
    build-tsan) preset=tsan ;;
    build-fuzz) preset=fuzz ;;
    build-aarch64) preset=aarch64 ;;
    build-release) preset=release ;;
    *) preset=plain ;;
  esac
fi
if ! output=$(cmake --preset "$preset" -B "$dir" 2>&1); then
  echo "$output" >&2
  exit 1
fi
echo "$dir"
