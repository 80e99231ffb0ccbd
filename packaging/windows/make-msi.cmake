# cmake -DSETTINGS=msi-settings.cmake -DVERSION=1.2.3 -DMSI=out.msi -P make-msi.cmake
# Builds daywall's Windows Installer package MSI, of version VERSION, with
# wixl from daywall.wxs. SETTINGS (written by package.cmake) sets WXS, FILES
# (the release's files, "|"-separated), UPGRADE_CODE, PUBLISHER, SUMMARY and the
# tools WIXL, MSIBUILD and FAKETIME. Any VERSION can be given, so that a test
# can build the package of another version from the same files.
#
# The same files and version give the same bytes where SOURCE_DATE_EPOCH is
# set: the files are staged with its time, wixl runs with the clock stopped
# at it (the package records when it was made), and the package code, which
# wixl draws at random, is derived from the files. The product code is derived
# from the version: one per version, the same in every build of it.
include("${SETTINGS}")
get_filename_component(stage "${MSI}.stage" ABSOLUTE)
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}")
string(REPLACE "|" ";" files "${FILES}")
set(contents "${VERSION}")
foreach(file IN LISTS files)
  file(COPY "${file}" DESTINATION "${stage}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  get_filename_component(name "${file}" NAME)
  file(SHA256 "${file}" hash)
  string(APPEND contents " ${name}=${hash}")
endforeach()
file(SHA256 "${WXS}" hash)
string(APPEND contents " wxs=${hash}")
string(UUID product_code NAMESPACE "${UPGRADE_CODE}" NAME "daywall ${VERSION} x64" TYPE SHA1 UPPER)
string(UUID package_code NAMESPACE "${UPGRADE_CODE}" NAME "${contents}" TYPE SHA1 UPPER)

# Without SOURCE_DATE_EPOCH, the time of the build.
set(clock "")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  file(GLOB staged "${stage}/*")
  execute_process(COMMAND touch -d "@$ENV{SOURCE_DATE_EPOCH}" -- ${staged} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the staged files of ${MSI} could not be dated: ${failed}")
  endif()
  string(TIMESTAMP now "%Y-%m-%d %H:%M:%S" UTC)
  set(clock "${CMAKE_COMMAND}" -E env TZ=UTC "${FAKETIME}" -f "${now}")
endif()

file(REMOVE "${MSI}")
execute_process(COMMAND ${clock} "${WIXL}" --arch x64 -o "${MSI}"
                        -D "Version=${VERSION}" -D "ProductCode=${product_code}" -D "UpgradeCode=${UPGRADE_CODE}"
                        -D "Publisher=${PUBLISHER}" -D "Summary=${SUMMARY}" "${WXS}"
                WORKING_DIRECTORY "${stage}" RESULT_VARIABLE failed)
if(NOT failed)
  # The package code is the summary's revision number; subject, author and
  # template as wixl wrote them.
  execute_process(COMMAND ${clock} "${MSIBUILD}" "${MSI}" -s "daywall ${VERSION}" "${PUBLISHER}" "x64;1033"
                          "{${package_code}}"
                  RESULT_VARIABLE failed)
endif()
file(REMOVE_RECURSE "${stage}")
if(failed)
  file(REMOVE "${MSI}")
  message(FATAL_ERROR "building ${MSI} failed: ${failed}")
endif()
