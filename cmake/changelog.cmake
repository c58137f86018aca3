# CHANGELOG.md, kept by hand, as the two packages want it:
#
#   rgbx2bmp_changelog(SOURCE DEBIAN RPM MAINTAINER VERSION EPOCH_VAR)
#
# writes DEBIAN (Debian's changelog format, for changelog.gz) and RPM (the
# body of the RPM's %changelog), and sets EPOCH_VAR to the newest
# release's date as seconds since 1970 (midnight UTC). Fails when the newest
# release is not VERSION: a version bumped without its changelog entry.

# Days since 1970-01-01 of a proleptic Gregorian date.
function(rgbx2bmp_days_from_civil year month day out)
    math(EXPR shifted "(${month} + 9) % 12")          # March is 0
    math(EXPR y "${year} - ${shifted} / 10")          # January, February: the year before
    math(EXPR era "${y} / 400")
    math(EXPR yoe "${y} - ${era} * 400")
    math(EXPR doy "(153 * ${shifted} + 2) / 5 + ${day} - 1")
    math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
    math(EXPR days "${era} * 146097 + ${doe} - 719468")
    set(${out} ${days} PARENT_SCOPE)
endfunction()

function(rgbx2bmp_changelog source debian rpm maintainer version epoch_var)
    file(STRINGS ${source} lines ENCODING UTF-8)
    set(weekdays Thu Fri Sat Sun Mon Tue Wed)
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    set(deb "")
    set(rpm_text "")
    set(newest "")
    set(entry "")     # the release being read: version, then its items
    set(deb_items "")
    set(rpm_items "")
    # A sentinel heading closes the last release.
    list(APPEND lines "## end (1970-01-01)")
    foreach(line IN LISTS lines)
        if(line MATCHES "^## ([0-9A-Za-z.~+-]+) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
            set(next_version ${CMAKE_MATCH_1})
            set(next_date ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
            if(entry)
                if(NOT deb_items)
                    message(FATAL_ERROR "${source}: release ${entry} lists no change")
                endif()
                list(GET date 0 y)
                list(GET date 1 m)
                list(GET date 2 d)
                string(REGEX REPLACE "^0" "" m "${m}")
                string(REGEX REPLACE "^0" "" d_short "${d}")
                rgbx2bmp_days_from_civil(${y} ${m} ${d_short} days)
                math(EXPR weekday_index "${days} % 7")
                list(GET weekdays ${weekday_index} weekday)
                math(EXPR month_index "${m} - 1")
                list(GET months ${month_index} month)
                string(APPEND deb "rgbx2bmp (${entry}) unstable; urgency=medium\n\n${deb_items}\n"
                    " -- ${maintainer}  ${weekday}, ${d} ${month} ${y} 00:00:00 +0000\n\n")
                string(APPEND rpm_text "* ${weekday} ${month} ${d} ${y} ${maintainer} - ${entry}-1\n${rpm_items}\n")
                if(NOT newest)
                    set(newest ${entry})
                    math(EXPR newest_epoch "${days} * 86400")
                endif()
            endif()
            set(entry ${next_version})
            set(date ${next_date})
            set(deb_items "")
            set(rpm_items "")
        elseif(entry AND line MATCHES "^- (.*)$")
            string(APPEND deb_items "  * ${CMAKE_MATCH_1}\n")
            string(APPEND rpm_items "- ${CMAKE_MATCH_1}\n")
        elseif(entry AND line MATCHES "^  (.*)$")
            string(APPEND deb_items "    ${CMAKE_MATCH_1}\n")
            string(APPEND rpm_items "  ${CMAKE_MATCH_1}\n")
        elseif(entry AND NOT line STREQUAL "")
            message(FATAL_ERROR "${source}: not an item nor a heading: \"${line}\"")
        endif()
    endforeach()
    if(NOT newest STREQUAL version)
        message(FATAL_ERROR "${source}: the newest release is \"${newest}\", the project's version is ${version}: "
            "add its entry")
    endif()
    string(REGEX REPLACE "\n\n$" "\n" deb "${deb}")
    string(REGEX REPLACE "\n$" "" rpm_text "${rpm_text}")
    file(WRITE ${debian} "${deb}")
    file(WRITE ${rpm} "${rpm_text}\n")
    set(${epoch_var} ${newest_epoch} PARENT_SCOPE)
endfunction()
