# CMake toolchain file: cross-build daywall for 64-bit ARM Linux (arm64) on a
# Debian amd64 machine, against the arm64 libraries installed next to the
# machine's own (multiarch: dpkg --add-architecture arm64, then the :arm64
# -dev packages that tools/setup-debian.sh --tests names).
#
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=packaging/linux/aarch64.cmake
#
# packaging/linux/build-arm64.sh does that and makes the .deb.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER   aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Where multiarch puts the arm64 libraries (/usr/lib/aarch64-linux-gnu) and
# their .pc files; find_library() and pkg-config look there.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Debian's wrapper runs pkg-config on the arm64 .pc files only.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")

# Libraries and headers of the build machine's own architecture must never be
# taken: the arm64 ones live under the same /usr, separated by the library
# directory. Programs (gzip, the test tools) are the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The program runs on the build machine through qemu's user-mode emulator,
# as the tests run it.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

# CPack names the package's architecture from dpkg on the build machine
# (amd64) unless it is told.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
