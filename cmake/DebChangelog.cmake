# Writes the project's changelog in the Debian changelog format, which a native Debian package
# carries as usr/share/doc/<package>/changelog.gz. Run as a script:
#
#   cmake -DIN=CHANGELOG.md -DOUT=<file> -DPACKAGE=<name> -DVERSION=<version>
#         -DMAINTAINER="Name <address>" -P DebChangelog.cmake
#
# IN has a line "## <version> (<YYYY-MM-DD>)" for each version, newest first, and under it the
# changes as "- " items whose further lines are indented by two blanks; the text before the
# first version is left out. Each version becomes an entry of the package's distribution
# "unstable" dated at 00:00 UTC of its day; each item becomes a "  * " item. The newest version
# must be VERSION, the project's own: a version made without its entry fails here.

foreach(v IN ITEMS IN OUT PACKAGE VERSION MAINTAINER)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "DebChangelog.cmake: -D${v}=... is missing")
  endif()
endforeach()

# The Debian changelog's date of the day y-m-d, "Sun, 13 Dec 2026 00:00:00 +0000", with the day
# of the week that lintian checks (Sakamoto's method, 0 for Sunday).
function(debian_date y m d out)
  set(days Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR mi "${m} - 1")
  list(GET offsets ${mi} t)
  set(yy ${y})
  if(m LESS 3)
    math(EXPR yy "${y} - 1")
  endif()
  math(EXPR w "(${yy} + ${yy} / 4 - ${yy} / 100 + ${yy} / 400 + ${t} + ${d}) % 7")
  list(GET days ${w} day)
  list(GET months ${mi} month)
  set(${out} "${day}, ${d} ${month} ${y} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

file(STRINGS ${IN} lines)
set(text "")
set(entry "")  # the closing line of the entry being written
set(newest "")
set(n 0)
foreach(line IN LISTS lines)
  math(EXPR n "${n} + 1")
  if(line MATCHES "^## ([0-9][0-9.]*) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
    set(version ${CMAKE_MATCH_1})
    set(year ${CMAKE_MATCH_2})
    math(EXPR month "${CMAKE_MATCH_3}")  # no leading 0
    math(EXPR day "${CMAKE_MATCH_4}")
    if(newest STREQUAL "")
      set(newest ${version})
    else()
      string(APPEND text "\n${entry}\n\n")
    endif()
    debian_date(${year} ${month} ${day} date)
    set(entry " -- ${MAINTAINER}  ${date}")
    string(APPEND text "${PACKAGE} (${version}) unstable; urgency=medium\n\n")
  elseif(newest STREQUAL "" OR line STREQUAL "")
  elseif(line MATCHES "^- (.+)$")
    string(APPEND text "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  ([^ ].*)$")
    string(APPEND text "    ${CMAKE_MATCH_1}\n")
  else()
    message(FATAL_ERROR "${IN}:${n}: neither a version, an item nor its continuation: ${line}")
  endif()
endforeach()

if(NOT newest STREQUAL VERSION)
  message(FATAL_ERROR "${IN}: the newest version is '${newest}', the project's is ${VERSION}: "
    "give version ${VERSION} its entry")
endif()
string(APPEND text "\n${entry}\n")
file(WRITE ${OUT} "${text}")
