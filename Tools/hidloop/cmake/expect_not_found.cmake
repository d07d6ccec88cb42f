# Runs hidloop on a machine without the test device, with no argument and with "0",
# and checks that each run prints only the not-found line and exits with 0.
#   -DEXE=<hidloop or hidloop.exe>  [-DWINE=<wine> -DWINESERVER=<wineserver> -DWINEPREFIX=<dir>]
# Under wine the prefix is private to the build tree; no display, no stdin, no
# Mono/Gecko installers, so the first run that creates the prefix cannot stop at a dialog.

set(launcher)
if(WINE)
    set(ENV{WINEPREFIX} "${WINEPREFIX}")
    set(ENV{WINEDEBUG} "-all")
    set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
    set(ENV{DISPLAY} "")
    set(ENV{WAYLAND_DISPLAY} "")
    file(MAKE_DIRECTORY "${WINEPREFIX}")
    set(launcher "${WINE}")
endif()

set(failures 0)
foreach(argument IN ITEMS "<none>" "0")
    set(args)
    if(NOT argument STREQUAL "<none>")
        set(args "${argument}")
    endif()
    execute_process(COMMAND ${launcher} "${EXE}" ${args}
                    INPUT_FILE /dev/null
                    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
                    TIMEOUT 240)
    string(REPLACE "\r\n" "\n" out "${out}")  # the Windows C library writes text-mode line ends
    message(STATUS "hidloop ${argument}: exit ${rc}, output: ${out}")
    if(NOT rc STREQUAL "0" OR NOT out STREQUAL "ERROR: device not found!\n")
        message(SEND_ERROR "hidloop ${argument}: expected 'ERROR: device not found!' and exit 0\nstderr: ${err}")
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
