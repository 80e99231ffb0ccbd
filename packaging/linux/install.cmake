# Installs daywall and its systemd user units, and packages them as a .deb.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()
include(GNUInstallDirs)

# Directories made while installing get the usual mode whatever the umask, so
# two packages built from the same sources are the same bytes.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS daywall RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# As Debian's own packages: the stripped program without the compilers'
# version notes (.comment), which nothing reads at run time.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      set(program \"${CMAKE_INSTALL_BINDIR}/daywall\")
      if(NOT IS_ABSOLUTE \"\${program}\")
        set(program \"\${CMAKE_INSTALL_PREFIX}/\${program}\")
      endif()
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"\$ENV{DESTDIR}\${program}\"
                      RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR \"\${program}: objcopy --remove-section=.comment: \${failed}\")
      endif()
    endif()
  ")
endif()

# Who answers for the package: the Maintainer field and the changelog's
# signature. The default is a stand-in under the reserved .invalid domain,
# until the project has an address of its own; packagers set theirs.
set(DAYWALL_MAINTAINER "the daywall authors <maintainers@daywall.invalid>" CACHE STRING
    "Name and mail address of the package's maintainer")

# Each Debian release gets a package of its own, built there against its
# libraries. Its version names that release as Debian's own rebuilds for a
# release do, so that the packages of two releases sort in the order of the
# releases (an upgrade of the system upgrades daywall too) and can sit side by
# side in one apt repository: 0.3.0~deb12u1 on Debian 12, 0.3.0~deb13u1 on
# Debian 13, below a plain 0.3.0. Elsewhere (Ubuntu, Debian's testing) the
# version is the plain one. The release is the build system's, whose
# libraries a cross-build links against too.
set(daywall_package_version "${PROJECT_VERSION}")
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release os_release REGEX "^(ID|VERSION_ID)=")
  if("ID=debian" IN_LIST os_release AND os_release MATCHES "VERSION_ID=\"?([0-9]+)")
    set(daywall_package_version "${PROJECT_VERSION}~deb${CMAKE_MATCH_1}u1")
  endif()
endif()
# Worked out at every configure, so that a build tree kept across a new
# version or reused on another release still makes the right package; a
# version the user sets (-DDAYWALL_PACKAGE_VERSION=V) wins. The cache holds only
# the user's value. A tree configured before this kept the version it worked
# out in the cache, under the description below: that value is not the user's.
get_property(daywall_package_version_help CACHE DAYWALL_PACKAGE_VERSION PROPERTY HELPSTRING)
if(daywall_package_version_help STREQUAL
   "Version of the Debian package (default: the project's, marked with the Debian release built on)")
  unset(DAYWALL_PACKAGE_VERSION CACHE)
endif()
set(DAYWALL_PACKAGE_VERSION "" CACHE STRING
    "Version of the Debian package (empty: the project's, marked with the Debian release built on)")
if(NOT DAYWALL_PACKAGE_VERSION STREQUAL "")
  set(daywall_package_version "${DAYWALL_PACKAGE_VERSION}")
endif()
# From here on, the version in effect.
set(DAYWALL_PACKAGE_VERSION "${daywall_package_version}")

# The manual page, the changelog (from NEWS.md) and the copyright file are
# made when configuring. gzip -n leaves out the name and time stamp that would
# make each build's files differ; where there is no gzip they are installed as
# they are.
set(daywall_doc_dir "${CMAKE_CURRENT_BINARY_DIR}/packaging/linux")
configure_file("${CMAKE_CURRENT_LIST_DIR}/daywall.1.in" "${daywall_doc_dir}/daywall.1" @ONLY)
include("${CMAKE_CURRENT_LIST_DIR}/changelog.cmake")
daywall_write_changelog("${PROJECT_SOURCE_DIR}/NEWS.md" "${daywall_doc_dir}/changelog" "${DAYWALL_PACKAGE_VERSION}"
                        "${DAYWALL_MAINTAINER}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/NEWS.md")
find_program(DAYWALL_GZIP gzip)
foreach(document daywall.1 changelog)
  set(${document}_installed "${daywall_doc_dir}/${document}")
  if(DAYWALL_GZIP)
    execute_process(COMMAND "${DAYWALL_GZIP}" -9 -n -c "${daywall_doc_dir}/${document}"
                    OUTPUT_FILE "${daywall_doc_dir}/${document}.gz" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip ${daywall_doc_dir}/${document}: ${failed}")
    endif()
    set(${document}_installed "${daywall_doc_dir}/${document}.gz")
  endif()
endforeach()

# Debian's machine-readable copyright file, made from LICENSE: its copyright
# line, then its licence text with each line indented by one space and an
# empty line written as " .".
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" holders "${license}")
set(holders "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n" "" license "${license}")
string(REGEX REPLACE "\n+$" "" license "${license}")
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license "${license}")
file(WRITE "${daywall_doc_dir}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: daywall

Files: *
Copyright: ${holders}
License: Expat
 ${license}
")

install(FILES "${daywall.1_installed}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${changelog_installed}" "${daywall_doc_dir}/copyright" DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The service names the binary by its installed path, which is known only when
# installing (cmake --install --prefix, or CPack's prefix), so the unit is
# written then, before it is copied.
set(DAYWALL_UNIT_DIR "lib/systemd/user")
set(daywall_service "${CMAKE_CURRENT_BINARY_DIR}/packaging/linux/daywall.service")
install(CODE "
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(DAYWALL_EXECUTABLE \"${CMAKE_INSTALL_BINDIR}/daywall\")
  else()
    set(DAYWALL_EXECUTABLE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/daywall\")
  endif()
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/daywall.service.in\" \"${daywall_service}\" @ONLY)
")
install(FILES "${daywall_service}" "${CMAKE_CURRENT_LIST_DIR}/daywall.timer"
              "${CMAKE_CURRENT_LIST_DIR}/daywall-logon.timer" DESTINATION ${DAYWALL_UNIT_DIR})
# Lifts the protections that need a user namespace from the service where the
# user's manager cannot make one (the generator says why).
install(PROGRAMS "${CMAKE_CURRENT_LIST_DIR}/daywall-generator" DESTINATION lib/systemd/user-generators)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME daywall)
set(CPACK_PACKAGE_CONTACT "${DAYWALL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Makes the day's Bing background image the desktop wallpaper")
set(CPACK_PACKAGE_DESCRIPTION "\
Each start of daywall fetches the Bing home page over HTTPS, finds the day's
ultra-definition background image on it, keeps the image in a directory under
the working directory and makes it the desktop wallpaper, then ends.
.
It knows GNOME and its kin, Cinnamon, MATE, Xfce, KDE Plasma, LXQt and sway,
paints the root window of other X11 window managers with feh, xwallpaper or
hsetroot, and uses the desktop portal elsewhere. A systemd user timer
refreshes the wallpaper at log-on and every 3 hours.")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${DAYWALL_PACKAGE_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Installs with DESTDIR, so that CMAKE_INSTALL_PREFIX is the packaged prefix
# while the service unit is written.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The shared libraries are found by dpkg-shlibdeps; every run fetches over
# HTTPS, which needs the system's certificate authorities.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gsettings-desktop-schemas")
# Bare X11 window managers get their wallpaper through one of these tools.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-desktop-portal, feh | xwallpaper | hsetroot")
# The running user managers take up the installed units at once (the script
# says how); one script serves as both.
set(daywall_control_dir "${CMAKE_CURRENT_BINARY_DIR}/packaging/linux/control")
foreach(script postinst postrm)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/maintainer-script" "${daywall_control_dir}/${script}" COPYONLY)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${daywall_control_dir}/postinst;${daywall_control_dir}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
