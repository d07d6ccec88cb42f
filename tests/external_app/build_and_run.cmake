file(REMOVE_RECURSE "${WORK}")
foreach(step
        "${CMAKE_COMMAND};-S;${APP};-B;${WORK};-DTRELVAN_SDK=${SDK};-DCMAKE_TOOLCHAIN_FILE=${SDK}/cmake/arm-none-eabi.cmake"
        "${CMAKE_COMMAND};--build;${WORK}"
        "${SIM};run;${WORK}/my_app.elf")
    execute_process(COMMAND ${step} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "step failed (${rc}): ${step}\n${out}\n${err}")
    endif()
endforeach()
