#!/bin/sh
# Cross-builds daywall.exe for 64-bit Windows on Debian: the static libraries
# first (packaging/windows/build-deps.sh, cached outside the clone), then the
# program with the "mingw" CMake preset.
#
# Usage (as root where the libraries are not cached yet):
#   packaging/windows/build.sh [BUILD_DIR]     # default: build/windows
# The last line printed is the path of daywall.exe.
set -eu
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${1:-$source_dir/build/windows}

prefix=$("$source_dir/packaging/windows/build-deps.sh" | tail -n 1)
[ -f "$prefix/.complete" ] || { echo "build.sh: no libraries at '$prefix'" >&2; exit 1; }

cd "$source_dir"
DAYWALL_DEPS_PREFIX=$prefix cmake --preset mingw -B "$build_dir" >&2
cmake --build "$build_dir" --parallel 2 >&2
printf '%s\n' "$build_dir/daywall.exe"
