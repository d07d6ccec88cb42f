cmake_minimum_required(VERSION 3.25)
# Builds the applications in APP the way README.md says and runs them on the
# board, in five configurations, each in WORK/<config>:
#   default    against the kit checkout SDK, no build type;
#   Debug      the same with CMAKE_BUILD_TYPE=Debug;
#   installed  against the kit installed (cmake --install of the build tree
#              BUILD) into WORK/prefix, found by find_package, run with the
#              installed trelvan-sim, with the application's own
#              CMAKE_C_FLAGS and CMAKE_CXX_FLAGS (-Wall), which add to the
#              kit's ABI flags;
#   newlib, picolibc  the installed kit with that C library.
# Each image's console and exit status are checked (with RUN_EXPECT), and the
# compile flags GCC records in the images show which code got debug
# information and which optimisation, and a debugger (GDB) places a
# breakpoint on main without debug information at no line of the kit's code.
# A button press without a handler of
# its own must stop the run naming the missing handler. The float table is compared line by
# line with what the host's printf (HOST_CC) makes of the same source; its
# instruction counts and image size are printed.
#
# Row of the image table: image, exit status, what the console shows, and the
# configurations it is for (all when empty).
set(heap_head "heap: [0-9]+ bytes between .bss and the stack reserve\nheap: largest malloc [0-9]+ bytes \\(9[0-9]%\\), malloc\\([0-9]+\\) returned NULL, errno ENOMEM\nheap: vector<int> filled to [0-9]+ elements, [0-9]+ bytes \\(9[0-9]%[^\n]*\n")
set(images
    "hello|0|TRELVAN MCU is runing.*SysCoreClk: 120000000Hz.*PCLK2:60000000Hz[^a-z]*hello[^a-z]*$"
    "hello_cpp|0|TRELVAN MCU is runing.*SysCoreClk: 120000000Hz.*PCLK2:60000000Hz[^a-z]*hello[^a-z]*$"
    "hello_uart|1|PCLK2:60000000Hz[^a-z]*hello[^a-z]*trelvan-sim: firmware ended \\(main returned or exit was called\\)"
    "sha_check|0|^$"
    "heap|0|^${heap_head}heap: new-handler called after [0-9]+ elements: out of memory\n$|default Debug installed"
    "heap|0|^${heap_head}heap: std::bad_alloc caught after [0-9]+ elements \\(std::bad_alloc\\)\n$|newlib picolibc"
    "heap_limit|0|^heap: MSPLIM at 0x[0-9a-f]+, 16384 bytes below the end of the heap region\nheap: largest malloc [0-9]+ bytes, ending [0-9]+ bytes below MSPLIM\n$"
    "own_sbrk|0|^own _sbrk: started\nown _sbrk: malloc\\(1000\\) from the application's pool, malloc\\(16384\\) returned NULL\n$"
    "rtos|0|PCLK2:60000000Hz[^a-z]*rtos: SysTick off after HAL_Init and the clock set-up\n(rtos: thread [AB]: [^\n]*\n)+rtos: [0-9]+ ticks of the scheduler, every delay as asked\n$")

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

# The float table as the host's printf writes it.
set(host_table ${WORK}/float_table_host)
step(host ${HOST_CC} -o ${host_table} ${APP}/float_table.c -lm)
execute_process(COMMAND ${host_table} RESULT_VARIABLE rc OUTPUT_VARIABLE expected_table)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "host: float_table failed (${rc})")
endif()

foreach(config default Debug installed newlib picolibc)
    set(dir ${WORK}/${config})
    set(installed_args -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_TOOLCHAIN_FILE=${prefix}/share/TrelvanSDK/cmake/arm-none-eabi.cmake)
    if(config STREQUAL "installed")
        set(args ${installed_args} "-DCMAKE_C_FLAGS=-Wall" "-DCMAKE_CXX_FLAGS=-Wall")
        set(SIM ${prefix}/bin/trelvan-sim)
    elseif(config MATCHES "^(newlib|picolibc)$")
        set(args ${installed_args} -DTRELVAN_C_LIBRARY=${config})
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
        list(LENGTH row fields)
        if(fields GREATER 3)
            list(GET row 3 for)
            separate_arguments(for UNIX_COMMAND "${for}")
            if(NOT config IN_LIST for)
                continue()
            endif()
        endif()
        step(${config} ${CMAKE_COMMAND} -DSIM=${SIM} -DELF=${dir}/${image}.elf -DSTATUS=${status}
            "-DOUTPUT=${output}" -P ${RUN_EXPECT})
    endforeach()

    # Without debug information of its own (no -g here), main is no kit
    # function's source line for a debugger.
    if(config STREQUAL "installed")
        execute_process(COMMAND ${GDB} -batch -nx -ex "break main" ${dir}/sha_check.elf
            RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
        message("${config}: gdb: ${out}")
        if(NOT rc EQUAL 0 OR NOT out MATCHES "Breakpoint 1 at 0x[0-9a-f]+\n$")
            message(FATAL_ERROR "${config}: break main resolves to a source line of the kit:\n${out}${err}")
        endif()
    endif()

    # A button press with no EXTI15_10_IRQHandler: the board names it.
    execute_process(COMMAND ${SIM} run ${dir}/button.elf --time-limit 1 --press-button 0.01
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    message("${out}${err}exit status ${rc}")
    if(rc EQUAL 0 OR NOT err MATCHES "EXTI15_10_IRQHandler \\(IRQ 44\\) not defined: Default_Handler")
        message(FATAL_ERROR "${config}: the stop after the button press does not name the missing handler")
    endif()

    # The float table: what the host printed, then the instruction counts.
    execute_process(COMMAND ${SIM} run ${dir}/float_table.elf --time-limit 1
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(REGEX REPLACE "count: [^\n]*\n" "" table "${out}")
    set(expected "${expected_table}")
    if(config STREQUAL "picolibc")
        # picolibc's two documented departures: digits past the 17th
        # significant one print as zeros, and %.0f rounds a tie away from zero.
        string(REPLACE "602214075999999987023872" "602214076000000000000000" expected "${expected}")
        string(REPLACE "|+0|5.e-01" "|+1|5.e-01" expected "${expected}")
    endif()
    string(REGEX MATCHALL "count: [^\n]*\n" counts "${out}")
    if(NOT rc EQUAL 0 OR NOT table STREQUAL expected)
        message(FATAL_ERROR "${config}: float_table (exit status ${rc}) differs from the host's printf.\n"
            "board:\n${out}${err}\nexpected:\n${expected}")
    endif()
    execute_process(COMMAND ${SIZE_TOOL} ${dir}/float_table.elf OUTPUT_VARIABLE size)
    string(REGEX MATCH "\n[ \t]*([0-9]+)[ \t]+([0-9]+)[ \t]+([0-9]+)" m "${size}")
    math(EXPR flash "${CMAKE_MATCH_1} + ${CMAKE_MATCH_2}")
    string(REPLACE ";" "" counts "${counts}")
    message("${config}: float_table matches the host's printf; ${flash} bytes of eflash (text ${CMAKE_MATCH_1}, data ${CMAKE_MATCH_2}, bss ${CMAKE_MATCH_3})\n${counts}")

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
