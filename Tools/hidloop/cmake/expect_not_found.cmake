# Runs hidloop on a machine without the test device and checks its output and
# exit status: with no argument and with "0" only the not-found line and 0; with
# "-3" the error line first and 2 (the device is not looked for).
#   -DEXE=<hidloop or hidloop.exe>
#   [-DWINE=<wine loader> -DWINESERVER=<its wineserver> -DWINEPREFIX=<dir> -DWINEARCH=<win32|win64>]
# Under wine the prefix is private to the build tree; no display, no stdin, no
# Mono/Gecko installers, so the first run that creates the prefix cannot stop at a dialog.

set(launcher)
if(WINE)
    set(ENV{WINEPREFIX} "${WINEPREFIX}")
    if(WINEARCH)
        set(ENV{WINEARCH} "${WINEARCH}")
    endif()
    set(ENV{WINEDEBUG} "-all")
    set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
    set(ENV{DISPLAY} "")
    set(ENV{WAYLAND_DISPLAY} "")
    file(MAKE_DIRECTORY "${WINEPREFIX}")
    set(launcher "${WINE}")
endif()

set(not_found "ERROR: device not found!\n")
set(failures 0)
# argument | expected exit status | expected output (whole, or its first line for "-3")
foreach(run IN ITEMS "<none>|0" "0|0" "-3|2")
    string(REPLACE "|" ";" run "${run}")
    list(GET run 0 argument)
    list(GET run 1 want_rc)
    set(args)
    if(NOT argument STREQUAL "<none>")
        set(args "${argument}")
    endif()
    execute_process(COMMAND ${launcher} "${EXE}" ${args}
                    INPUT_FILE /dev/null
                    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
                    TIMEOUT 240)
    string(REPLACE "\r\n" "\n" out "${out}")  # the Windows C library writes text-mode line ends
    if(want_rc STREQUAL "0")
        set(got "${out}")
        set(want "${not_found}")
    else()
        string(FIND "${out}" "\n" eol)
        math(EXPR eol "${eol} + 1")
        string(SUBSTRING "${out}" 0 ${eol} got)
        set(want "ERROR: cycle count ${argument} is negative\n")
    endif()
    string(REPLACE "\n" "\\n" shown "${got}")
    message(STATUS "hidloop ${argument}: exit ${rc}, output: ${shown}")
    if(NOT rc STREQUAL want_rc OR NOT got STREQUAL want)
        string(REPLACE "\n" "\\n" wanted "${want}")
        message(SEND_ERROR "hidloop ${argument}: expected '${wanted}' and exit ${want_rc}\nstderr: ${err}")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()

if(WINE AND WINESERVER)
    # Stop this prefix's server so nothing outlives the test.
    execute_process(COMMAND "${WINESERVER}" -k TIMEOUT 30 RESULT_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
endif()
if(failures)
    message(FATAL_ERROR "${failures} run(s) failed")
endif()
