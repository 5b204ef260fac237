#!/usr/bin/env bash
# build.sh TREE [TARGET...]: configures one build tree from its preset
# (scripts/configure.sh: TREE is a preset such as plain or asan, or a folder
# such as build or build-asan) and builds TARGETs in it, or everything.
set -euo pipefail
cd "$(dirname "$0")/.."
(($#)) || { sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
dir=$(scripts/configure.sh "$1")
shift
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
