# cmake -DZIP=out.zip -DFILES="a|b|c" -P make-zip.cmake
# Packs FILES, flat and in the order given, into ZIP. Each file is copied with
# one mode, and with SOURCE_DATE_EPOCH set every entry carries that time, so
# that the same files packed by the same user give the same zip (a zip entry
# also records the packer's user and group ids).
get_filename_component(stage "${ZIP}.stage" ABSOLUTE)
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}")
string(REPLACE "|" ";" files "${FILES}")
set(names "")
foreach(file IN LISTS files)
  file(COPY "${file}" DESTINATION "${stage}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  get_filename_component(name "${file}" NAME)
  list(APPEND names "${name}")
endforeach()

# CMake's archiver gives every entry the time SOURCE_DATE_EPOCH names, where
# it is set. A zip keeps local times, so it runs in UTC, whatever the
# builder's zone.
file(REMOVE "${ZIP}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC
                        "${CMAKE_COMMAND}" -E tar cf "${ZIP}" --format=zip -- ${names}
                WORKING_DIRECTORY "${stage}" RESULT_VARIABLE failed)
file(REMOVE_RECURSE "${stage}")
if(failed)
  message(FATAL_ERROR "packing ${ZIP} failed: ${failed}")
endif()
