# Configures and builds the application in APP against the kit in SDK the way
# README.md says, once with no build type and once in Debug, into WORK/<config>;
# runs each image on the board, which must exit with status 0; and checks which
# code got debug information and which optimisation, from the compile flags
# GCC records in the images.
foreach(config default Debug)
    set(dir ${WORK}/${config})
    set(build_type)
    if(NOT config STREQUAL "default")
        set(build_type -DCMAKE_BUILD_TYPE=${config})
    endif()
    file(REMOVE_RECURSE "${dir}")
    foreach(step
            "${CMAKE_COMMAND};-S;${APP};-B;${dir};-DTRELVAN_SDK=${SDK};-DCMAKE_TOOLCHAIN_FILE=${SDK}/cmake/arm-none-eabi.cmake;${build_type}"
            "${CMAKE_COMMAND};--build;${dir};-j4"
            "${SIM};run;${dir}/my_app.elf")
        execute_process(COMMAND ${step} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "${config}: step failed (${rc}): ${step}\n${out}\n${err}")
        endif()
    endforeach()

    # One DW_AT_producer line per compilation unit, after its DW_AT_name.
    execute_process(COMMAND ${READELF} --debug-dump=info ${dir}/my_app.elf
        RESULT_VARIABLE rc OUTPUT_VARIABLE dwarf ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${config}: readelf failed: ${err}")
    endif()
    string(REGEX MATCH "DW_AT_producer[^\n]*\n[^\n]*DW_AT_language[^\n]*\n[^\n]*DW_AT_name[^\n]*hal_sha256\\.cpp" sha_unit "${dwarf}")
    if(NOT sha_unit MATCHES " -O2")
        message(FATAL_ERROR "${config}: the SHA-256 driver is not built with -O2:\n${sha_unit}")
    endif()
    string(REGEX MATCH "DW_AT_producer[^\n]*\n[^\n]*DW_AT_language[^\n]*\n[^\n]*DW_AT_name[^\n]*main\\.c\n" app_unit "${dwarf}")
    if(config STREQUAL "Debug")
        if(NOT app_unit MATCHES " -g" OR app_unit MATCHES " -O[1-9s]")
            message(FATAL_ERROR "${config}: the application's own code is not built for debugging:\n${app_unit}")
        endif()
    endif()
endforeach()
