cmake_minimum_required(VERSION 3.25)
# Builds the applications in APP the way README.md says and runs them on the
# board, in three configurations, each in WORK/<config>:
#   default  against the kit checkout SDK, no build type;
#   Debug    the same with CMAKE_BUILD_TYPE=Debug;
#   installed  against the kit installed (cmake --install of the build tree
#            BUILD) into WORK/prefix, found by find_package, run with the
#            installed trelvan-sim.
# Each image's console and exit status are checked (with RUN_EXPECT), and the
# compile flags GCC records in the images show which code got debug
# information and which optimisation.
#
# Row of the image table: image, exit status, what the console shows.
set(images
    "hello|0|TRELVAN MCU is runing.*SysCoreClk: 120000000Hz.*PCLK2:60000000Hz[^a-z]*hello[^a-z]*$"
    "hello_cpp|0|TRELVAN MCU is runing.*SysCoreClk: 120000000Hz.*PCLK2:60000000Hz[^a-z]*hello[^a-z]*$"
    "hello_uart|1|PCLK2:60000000Hz[^a-z]*hello[^a-z]*trelvan-sim: firmware ended \\(main returned or exit was called\\)"
    "sha_check|0|^$")

function(step config)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${config}: step failed (${rc}): ${ARGN}\n${out}\n${err}")
    endif()
    message("${out}")
endfunction()

# The compile flags GCC recorded for the compilation unit named `unit`.
function(producer_of dwarf unit out)
    string(REGEX MATCH "DW_AT_producer[^\n]*\n[^\n]*DW_AT_language[^\n]*\n[^\n]*DW_AT_name[^\n]*${unit}\n" m "${dwarf}")
    set(${out} "${m}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE "${prefix}")
step(installed ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
# What a debugger or IDE takes from an installed kit besides the CMake package.
foreach(file Drivers/Device/TRELVAN.svd FlashAlgo/TRELVAN_eFlash.FLM)
    if(NOT EXISTS ${prefix}/share/TrelvanSDK/${file})
        message(FATAL_ERROR "installed: ${file} is missing from the installed kit")
    endif()
endforeach()
set(kit_sim ${SIM})
set(kit_args -DTRELVAN_SDK=${SDK} -DCMAKE_TOOLCHAIN_FILE=${SDK}/cmake/arm-none-eabi.cmake)

foreach(config default Debug installed)
    set(dir ${WORK}/${config})
    if(config STREQUAL "installed")
        set(args -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_TOOLCHAIN_FILE=${prefix}/share/TrelvanSDK/cmake/arm-none-eabi.cmake)
        set(SIM ${prefix}/bin/trelvan-sim)
    elseif(config STREQUAL "Debug")
        set(args ${kit_args} -DCMAKE_BUILD_TYPE=Debug)
    else()
        set(args ${kit_args})
    endif()
    file(REMOVE_RECURSE "${dir}")
    step(${config} ${CMAKE_COMMAND} -S ${APP} -B ${dir} ${args})
    step(${config} ${CMAKE_COMMAND} --build ${dir} -j4)
    foreach(row IN LISTS images)
        string(REPLACE "|" ";" row "${row}")
        list(GET row 0 image)
        list(GET row 1 status)
        list(GET row 2 output)
        step(${config} ${CMAKE_COMMAND} -DSIM=${SIM} -DELF=${dir}/${image}.elf -DSTATUS=${status}
            "-DOUTPUT=${output}" -P ${RUN_EXPECT})
    endforeach()

    execute_process(COMMAND ${READELF} --debug-dump=info ${dir}/sha_check.elf
        RESULT_VARIABLE rc OUTPUT_VARIABLE dwarf ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${config}: readelf failed: ${err}")
    endif()
    producer_of("${dwarf}" "hal_sha256\\.cpp" driver)
    if(NOT driver MATCHES " -O2")
        message(FATAL_ERROR "${config}: the SHA-256 driver is not built with -O2:\n${driver}")
    endif()
    producer_of("${dwarf}" "sha_check\\.c" app)
    if(config STREQUAL "Debug" AND (NOT app MATCHES " -g" OR app MATCHES " -O[1-9s]"))
        message(FATAL_ERROR "${config}: the application's own code is not built for debugging:\n${app}")
    endif()
endforeach()
