# The Windows release: daywall.exe's version resource, and beside daywall.exe
# daywall-<version>-win64.zip with the exe, the Task Scheduler task,
# install.cmd, refresh.cmd, uninstall.cmd, README.txt, LICENSE.txt and the
# notices of the libraries linked in, and daywall-<version>-x64.msi, the
# Windows Installer package that installs them and runs install.cmd.
# Included from the Windows part of the top-level CMakeLists.txt.
set(daywall_release_dir "${CMAKE_CURRENT_BINARY_DIR}/release")

# One version, from project(); the description and copyright are the
# package's too.
set(DAYWALL_SUMMARY "Makes the day's Bing background image the desktop wallpaper")
set(DAYWALL_PUBLISHER "the daywall authors")
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" DAYWALL_COPYRIGHT REGEX "^Copyright \\(c\\) ")
string(REGEX REPLACE "^Copyright \\(c\\) " "" DAYWALL_COPYRIGHT "${DAYWALL_COPYRIGHT}")
set(DAYWALL_ICON "${CMAKE_CURRENT_LIST_DIR}/daywall.ico")
configure_file("${CMAKE_CURRENT_LIST_DIR}/daywall.rc.in" "${daywall_release_dir}/daywall.rc" @ONLY)
target_sources(daywall PRIVATE "${daywall_release_dir}/daywall.rc")

# The scripts find the task by the account's SID, each with this subroutine.
set(daywall_find_account "${CMAKE_CURRENT_LIST_DIR}/find-account.cmd.in")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${daywall_find_account}")
file(READ "${daywall_find_account}" DAYWALL_FIND_ACCOUNT)
# The texts a Windows user opens or runs get Windows line endings: cmd reads
# labels and goto wrongly in a script with bare line feeds. configure_file
# gives them to the template's lines, not to what it puts in.
string(REPLACE "\n" "\r\n" DAYWALL_FIND_ACCOUNT "${DAYWALL_FIND_ACCOUNT}")
foreach(text install.cmd refresh.cmd uninstall.cmd README.txt)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/${text}.in" "${daywall_release_dir}/${text}" @ONLY NEWLINE_STYLE CRLF)
endforeach()
configure_file("${PROJECT_SOURCE_DIR}/LICENSE" "${daywall_release_dir}/LICENSE.txt" COPYONLY)
file(READ "${daywall_release_dir}/LICENSE.txt" license)
string(REPLACE "\n" "\r\n" license "${license}")
file(WRITE "${daywall_release_dir}/LICENSE.txt" "${license}")

# daywall.exe carries libcurl, nghttp2, zlib, RE2 (with Abseil where RE2 is
# built on it) and the MinGW-w64 runtime (winpthreads) linked in, and their
# licences ask that their notices travel with every binary copy. build-deps.sh
# keeps each library's copyright file from the very Debian source it built,
# beside the libraries.
set(daywall_notices "")
if(NOT MSVC)
  set(notices "daywall.exe includes the following libraries, each under its own licence.\n")
  foreach(library curl nghttp2 zlib re2 abseil mingw-w64)
    set(copyright "${DAYWALL_DEPS_PREFIX}/share/daywall-deps/notices/${library}")
    if(library STREQUAL "abseil" AND NOT EXISTS "${copyright}")
      continue()
    endif()
    if(NOT EXISTS "${copyright}")
      message(FATAL_ERROR "${copyright} is missing: its notice must go with daywall.exe "
                          "(packaging/windows/build-deps.sh puts it there)")
    endif()
    file(READ "${copyright}" text)
    string(APPEND notices "\n==== ${library} ====\n\n${text}")
  endforeach()
  string(REPLACE "\n" "\r\n" notices "${notices}")
  set(daywall_notices "${daywall_release_dir}/THIRD-PARTY.txt")
  file(WRITE "${daywall_notices}" "${notices}")
endif()

set(daywall_zip "${CMAKE_CURRENT_BINARY_DIR}/daywall-${PROJECT_VERSION}-win64.zip")
set(daywall_zip_files
  "$<TARGET_FILE:daywall>"
  "${CMAKE_CURRENT_LIST_DIR}/daywall-task.xml"
  "${daywall_release_dir}/install.cmd"
  "${daywall_release_dir}/refresh.cmd"
  "${daywall_release_dir}/uninstall.cmd"
  "${daywall_release_dir}/README.txt"
  "${daywall_release_dir}/LICENSE.txt"
  ${daywall_notices})
# Packed afresh on every build (about a second), so that the entries' times
# follow the SOURCE_DATE_EPOCH of that build. The list is handed over joined
# by "|": a ";" would split the command's argument.
string(REPLACE ";" "|" daywall_zip_list "${daywall_zip_files}")
add_custom_target(windows_zip ALL
  COMMAND "${CMAKE_COMMAND}" "-DZIP=${daywall_zip}" "-DFILES=${daywall_zip_list}"
          -P "${CMAKE_CURRENT_LIST_DIR}/make-zip.cmake"
  BYPRODUCTS "${daywall_zip}"
  DEPENDS daywall ${daywall_zip_files}
  COMMENT "Packing ${daywall_zip}"
  VERBATIM)

# The Windows Installer package, built with wixl from daywall.wxs by
# make-msi.cmake, from the zip's files and run-script.exe, through which
# Windows Installer runs install.cmd and uninstall.cmd. Its upgrade code stays
# the same in every version: it is how Windows Installer finds the daywall
# installed, to replace it.
add_executable(run-script WIN32 "${CMAKE_CURRENT_LIST_DIR}/run-script.cpp")
target_link_libraries(run-script PRIVATE shell32)
if(NOT MSVC)
  target_compile_options(run-script PRIVATE -Wall -Wextra)
  target_link_options(run-script PRIVATE -s -Wl,--no-insert-timestamp)
endif()
set(DAYWALL_UPGRADE_CODE "A3135DB3-BBE6-4C94-8987-C98B4EC26476")
find_program(DAYWALL_WIXL wixl)
find_program(DAYWALL_MSIBUILD msibuild)
find_program(DAYWALL_FAKETIME faketime)
if(MSVC)
  return()
elseif(NOT DAYWALL_WIXL OR NOT DAYWALL_MSIBUILD OR NOT DAYWALL_FAKETIME)
  message(WARNING "No daywall-${PROJECT_VERSION}-x64.msi: it needs wixl, msibuild (msitools) and faketime, "
                  "which tools/setup-debian.sh --tests installs.")
  return()
endif()
set(daywall_msi "${CMAKE_CURRENT_BINARY_DIR}/daywall-${PROJECT_VERSION}-x64.msi")
set(daywall_msi_files ${daywall_zip_files} "$<TARGET_FILE:run-script>" "${DAYWALL_ICON}")
string(REPLACE ";" "|" daywall_msi_list "${daywall_msi_files}")
set(daywall_msi_settings "${daywall_release_dir}/msi-settings.cmake")
file(GENERATE OUTPUT "${daywall_msi_settings}" CONTENT "\
set(WXS [[${CMAKE_CURRENT_LIST_DIR}/daywall.wxs]])
set(FILES [[${daywall_msi_list}]])
set(UPGRADE_CODE [[${DAYWALL_UPGRADE_CODE}]])
set(PUBLISHER [[${DAYWALL_PUBLISHER}]])
set(SUMMARY [[${DAYWALL_SUMMARY}]])
set(WIXL [[${DAYWALL_WIXL}]])
set(MSIBUILD [[${DAYWALL_MSIBUILD}]])
set(FAKETIME [[${DAYWALL_FAKETIME}]])
")
add_custom_target(windows_msi ALL
  COMMAND "${CMAKE_COMMAND}" "-DSETTINGS=${daywall_msi_settings}" "-DVERSION=${PROJECT_VERSION}"
          "-DMSI=${daywall_msi}" -P "${CMAKE_CURRENT_LIST_DIR}/make-msi.cmake"
  BYPRODUCTS "${daywall_msi}"
  DEPENDS daywall run-script ${daywall_msi_files} "${CMAKE_CURRENT_LIST_DIR}/daywall.wxs"
          "${CMAKE_CURRENT_LIST_DIR}/make-msi.cmake"
  COMMENT "Building ${daywall_msi}"
  VERBATIM)
