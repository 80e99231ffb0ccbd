# The Debian changelog, written from NEWS.md: each "## VERSION (YYYY-MM-DD)"
# section is an entry, each "- " item a "  * " line, its following lines
# indented alike; inline code loses its backticks. The newest entry carries
# the package's version; where NEWS.md does not describe this project's
# version yet (a build between releases), an entry of its own says so.
#
#   daywall_write_changelog(NEWS OUTPUT PACKAGE_VERSION MAINTAINER)

# "Fri, 18 Dec 2026 00:00:00 +0000" for 2026-12-18 (Zeller's congruence for
# the day of the week).
function(daywall_changelog_date year month day out)
  math(EXPR y "${year}")
  math(EXPR m "${month}")
  math(EXPR d "${day}")
  if(m LESS 3)
    math(EXPR m "${m} + 12")
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday "(${d} + (13 * (${m} + 1)) / 5 + ${y} + ${y} / 4 - ${y} / 100 + ${y} / 400) % 7")
  set(days Sat Sun Mon Tue Wed Thu Fri)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET days ${weekday} day_name)
  math(EXPR month_index "${month} - 1")
  list(GET months ${month_index} month_name)
  set(${out} "${day_name}, ${day} ${month_name} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

function(daywall_write_changelog news output package_version maintainer)
  # One list item per line; a semicolon would split an item, so it is held
  # as a token until the text is written.
  file(READ "${news}" content)
  string(REPLACE ";" "@semicolon@" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(text "")
  set(entry_end "")
  set(first TRUE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ([0-9][0-9.]*) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
      set(version "${CMAKE_MATCH_1}")
      daywall_changelog_date(${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4} date)
      if(first)
        set(first FALSE)
        if(version STREQUAL PROJECT_VERSION)
          set(version "${package_version}")
        else()
          # A build between releases: an entry of its own says so, dated as
          # the newest release; tools/release.sh refuses such a version.
          message(WARNING "${news} does not describe ${PROJECT_VERSION} yet (its newest section is ${version})")
          string(APPEND text "daywall (${package_version}) unstable; urgency=medium\n\n"
                             "  * A build of ${PROJECT_VERSION}, which NEWS.md does not describe yet.\n\n"
                             " -- ${maintainer}  ${date}\n\n")
        endif()
      endif()
      string(APPEND text "${entry_end}daywall (${version}) unstable; urgency=medium\n\n")
      set(entry_end "\n -- ${maintainer}  ${date}\n\n")
    elseif(NOT first AND line MATCHES "^- (.*)$")
      string(APPEND text "  * ${CMAKE_MATCH_1}\n")
    elseif(NOT first AND line MATCHES "^  (.*)$")
      string(APPEND text "    ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  if(first)
    message(FATAL_ERROR "${news} has no \"## VERSION (YYYY-MM-DD)\" section")
  endif()
  string(REGEX REPLACE "\n\n$" "\n" entry_end "${entry_end}")
  string(APPEND text "${entry_end}")
  string(REPLACE "`" "" text "${text}")
  string(REPLACE "@semicolon@" ";" text "${text}")
  file(WRITE "${output}" "${text}")
endfunction()
