# CMake toolchain file: cross-build daywall for 64-bit ARM Linux (arm64) on a
# Debian amd64 machine, against the arm64 libraries installed next to the
# machine's own (multiarch: dpkg --add-architecture arm64, then the :arm64
# -dev packages that tools/setup-debian.sh --tests names).
#
#   cmake -S . -B build/arm64 -DBUILD_TESTING=OFF \
#         -DCMAKE_TOOLCHAIN_FILE=packaging/linux/aarch64.cmake
#
# (the unit tests' GoogleTest has no arm64 build here; the end-to-end suites
# run the arm64 program from the native build tree's ctest instead).
# packaging/linux/build-arm64.sh does that and makes the .deb.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER   aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The arm64 libraries live beside the machine's own under /usr, in the
# multiarch directory /usr/lib/aarch64-linux-gnu: find_library() looks there,
# and never in /usr/lib/x86_64-linux-gnu. The cross compiler reads
# /usr/include/aarch64-linux-gnu before the headers all architectures share.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Debian's wrapper runs pkg-config on the arm64 .pc files only.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")

# CPack names the package's architecture from dpkg on the build machine
# (amd64) unless it is told.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
