# Compiler hardening for every target of this build, so that cmake alone
# builds daywall as Debian builds its own packages: the equivalent of
# dpkg-buildflags with hardening=+all on Linux (native and cross-built), what
# MinGW-w64 offers for the Windows cross-build, and Microsoft's own for MSVC.
# daywall parses what a server sends it and runs unattended in every user's
# session, several times a day.
#
# Included from the top-level CMakeLists.txt before any target is defined.
# Each flag is checked against the compiler in use (GCC 12 of Debian 12, GCC 14
# of Debian 13, the cross compilers), and left out where it is not known.

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

# Compiler options go to C++ only, not to the Windows resource compiler.
# Fortified C library calls need an optimised build; a Debug build gets none.
set(daywall_cxx "$<COMPILE_LANGUAGE:CXX>")
set(daywall_optimised "$<AND:${daywall_cxx},$<NOT:$<CONFIG:Debug>>>")

function(daywall_compile_flag flag variable)
  check_cxx_compiler_flag("${flag}" ${variable})
  if(${variable})
    add_compile_options("$<${daywall_cxx}:${flag}>")
  endif()
endfunction()

function(daywall_link_flag flag variable)
  check_linker_flag(CXX "${flag}" ${variable})
  if(${variable})
    add_link_options("${flag}")
  endif()
endfunction()

if(MSVC)
  # /GS is the compiler's default; said here so that no preset or cache entry
  # takes it away. /guard:cf needs both the compiler and the linker.
  add_compile_options("$<${daywall_cxx}:/GS>" "$<${daywall_cxx}:/guard:cf>")
  add_link_options(/guard:cf /DYNAMICBASE /HIGHENTROPYVA /NXCOMPAT)
  return()
endif()

# The stack protector (for MinGW-w64 it comes from GCC's libssp, linked
# statically with the rest of the runtime) and format checks.
daywall_compile_flag(-fstack-protector-strong DAYWALL_HAS_STACK_PROTECTOR)
if(DAYWALL_HAS_STACK_PROTECTOR)
  # Given to the link too: where the C library has no stack protector of its
  # own (MinGW-w64), GCC then links libssp, which also holds the fortified
  # calls' checks.
  add_link_options(-fstack-protector-strong)
endif()
add_compile_options("$<${daywall_cxx}:-Wformat>" "$<${daywall_cxx}:-Werror=format-security>")

# Fortified C library calls: level 3 where the compiler can size objects at
# run time (__builtin_dynamic_object_size, GCC 12 and later) and the C
# library knows the level (glibc 2.34 and later; MinGW-w64 takes 3 as 2).
# Some compilers define the macro themselves; this value wins.
check_cxx_source_compiles("
  #if !defined(__has_builtin) || !__has_builtin(__builtin_dynamic_object_size)
  #error no dynamic object size
  #endif
  int main() { return 0; }" DAYWALL_HAS_DYNAMIC_OBJECT_SIZE)
if(DAYWALL_HAS_DYNAMIC_OBJECT_SIZE)
  set(daywall_fortify 3)
else()
  set(daywall_fortify 2)
endif()
# MinGW-w64's checked calls live in libssp, which only the stack protector's
# link option brings in.
if(NOT WIN32 OR DAYWALL_HAS_STACK_PROTECTOR)
  add_compile_options("$<${daywall_optimised}:-U_FORTIFY_SOURCE>"
                      "$<${daywall_optimised}:-D_FORTIFY_SOURCE=${daywall_fortify}>")
endif()

if(WIN32)
  # Windows: ASLR (also above 4 GiB) and DEP. GNU ld sets all three by default
  # since binutils 2.36; said here so that an older or differently configured
  # linker does not drop them.
  add_link_options(-Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
  return()
endif()

# Linux: a position-independent executable, relocations made read-only after
# start-up with every symbol bound at once (full RELRO), stack clash
# protection, and the architecture's control-flow protection.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(LANGUAGES CXX)
daywall_compile_flag(-fstack-clash-protection DAYWALL_HAS_STACK_CLASH_PROTECTION)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  daywall_compile_flag(-fcf-protection DAYWALL_HAS_CF_PROTECTION)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  daywall_compile_flag(-mbranch-protection=standard DAYWALL_HAS_BRANCH_PROTECTION)
endif()
daywall_link_flag("LINKER:-z,relro" DAYWALL_HAS_RELRO)
daywall_link_flag("LINKER:-z,now" DAYWALL_HAS_BIND_NOW)
