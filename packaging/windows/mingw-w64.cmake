# CMake toolchain file: cross-build daywall for 64-bit Windows with Debian's
# MinGW-w64 compilers.
#
#   prefix=$(sudo packaging/windows/build-deps.sh | tail -n 1)
#   cmake -S . -B /tmp/daywall-win64 \
#         -DCMAKE_TOOLCHAIN_FILE=packaging/windows/mingw-w64.cmake \
#         -DDAYWALL_DEPS_PREFIX="$prefix"
#
# With DAYWALL_DEPS_PREFIX pointing at the prefix build-deps.sh prints,
# find_package(CURL), find_package(re2), find_package(ZLIB) and
# find_library(... nghttp2) resolve to the static Windows libraries there and
# never to anything of the build machine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DAYWALL_MINGW_TRIPLET x86_64-w64-mingw32)

# The -posix variants use the winpthreads threading model. The default
# (-win32) variants of Debian's GCC 12 have no std::mutex, std::thread or
# std::condition_variable, which RE2 and daywall itself rely on.
set(CMAKE_C_COMPILER   ${DAYWALL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DAYWALL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER  ${DAYWALL_MINGW_TRIPLET}-windres)
set(CMAKE_AR           ${DAYWALL_MINGW_TRIPLET}-ar      CACHE FILEPATH "")
set(CMAKE_RANLIB       ${DAYWALL_MINGW_TRIPLET}-ranlib  CACHE FILEPATH "")
set(CMAKE_NM           ${DAYWALL_MINGW_TRIPLET}-nm      CACHE FILEPATH "")
set(CMAKE_OBJDUMP      ${DAYWALL_MINGW_TRIPLET}-objdump CACHE FILEPATH "")
set(CMAKE_STRIP        ${DAYWALL_MINGW_TRIPLET}-strip   CACHE FILEPATH "")

# The environment variable lets scripts that cannot easily pass -D options
# (and CMake's own try_compile sub-projects) see the same prefix.
if(NOT DAYWALL_DEPS_PREFIX AND DEFINED ENV{DAYWALL_DEPS_PREFIX})
  set(DAYWALL_DEPS_PREFIX "$ENV{DAYWALL_DEPS_PREFIX}")
endif()
set(DAYWALL_DEPS_PREFIX "${DAYWALL_DEPS_PREFIX}" CACHE PATH
    "Prefix with the static MinGW builds of zlib, nghttp2, curl and RE2 (printed by packaging/windows/build-deps.sh)")

# A static executable imports only DLLs that ship with Windows; without this
# it would also need libstdc++-6.dll, libgcc_s_seh-1.dll and
# libwinpthread-1.dll next to it.
set(DAYWALL_STATIC_RUNTIME ON CACHE BOOL
    "Link libstdc++, libgcc and winpthreads statically into executables")

# try_compile() re-reads this file in a fresh project; hand it our settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DAYWALL_DEPS_PREFIX DAYWALL_STATIC_RUNTIME)

if(DAYWALL_STATIC_RUNTIME)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()

# The deps prefix comes first so that it wins over anything installed for
# MinGW system-wide (e.g. Debian's libz-mingw-w64-dev ships a zlib DLL).
set(CMAKE_FIND_ROOT_PATH "${DAYWALL_DEPS_PREFIX}" /usr/${DAYWALL_MINGW_TRIPLET})
# Tools (perl, python, pkg-config) run on the build machine; libraries,
# headers and CMake package files must come from the Windows side only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg_check_modules() must read the .pc files of the deps prefix, not the
# build machine's.
if(DAYWALL_DEPS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${DAYWALL_DEPS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
