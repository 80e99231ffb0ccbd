# Installs daywall and its systemd user units, and packages them as a .deb.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()
include(GNUInstallDirs)

install(TARGETS daywall RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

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
install(FILES "${daywall_service}" "${CMAKE_CURRENT_LIST_DIR}/daywall.timer" DESTINATION ${DAYWALL_UNIT_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME daywall)
set(CPACK_PACKAGE_CONTACT "daywall maintainers <daywall@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Makes the day's Bing background image the desktop wallpaper")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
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
include(CPack)
