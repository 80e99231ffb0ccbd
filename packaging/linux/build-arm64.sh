#!/bin/sh
# Cross-builds daywall for 64-bit ARM Linux on Debian (amd64) and packages it
# as daywall_VERSION_arm64.deb, for Raspberry Pi OS (64-bit) and other arm64
# Debian systems. Needs what tools/setup-debian.sh --tests installs: the
# aarch64-linux-gnu cross compiler and the :arm64 -dev libraries.
#
# Usage:
#   packaging/linux/build-arm64.sh [BUILD_DIR]     # default: build/arm64
# Set SOURCE_DATE_EPOCH for a package whose bytes repeat from build to build;
# CMAKE_COMMAND and CPACK_COMMAND name other cmake and cpack programs.
# The last line printed is the path of the .deb.
set -eu
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${1:-$source_dir/build/arm64}
cmake=${CMAKE_COMMAND:-cmake}
cpack=${CPACK_COMMAND:-cpack}

"$cmake" -S "$source_dir" -B "$build_dir" -DBUILD_TESTING=OFF \
      -DCMAKE_TOOLCHAIN_FILE="$source_dir/packaging/linux/aarch64.cmake" >&2
"$cmake" --build "$build_dir" --parallel 2 >&2
# cpack -B: the package next to the program, whatever directory this runs in.
"$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$build_dir" >&2
ls "$build_dir"/daywall_*_arm64.deb
