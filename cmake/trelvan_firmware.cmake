# trelvan_add_firmware(<target> <sources>... [LIBS <libs>...] [LINKER_SCRIPT <file>]
#                      [SEMIHOSTING] [PRINTF_FLOAT])
#
# Builds a TRELVAN firmware image: <target>.elf with a map file, and
# <target>.bin and <target>.hex beside it. The image gets the start-up code
# and the device linker script unless LINKER_SCRIPT names another one.
# SEMIHOSTING sends the console (printf, puts) to the debugger or the virtual
# board and ends the run there with the status of exit() or of main's return;
# such an image stops a real chip that runs without a debugger.
# PRINTF_FLOAT links the printf family with %f, %e, %g and %a (newlib-nano and
# picolibc leave them out otherwise; newlib always has them).
#
# The C library of every image of a build is TRELVAN_C_LIBRARY (cache):
# newlib-nano (the default), newlib or picolibc. It is one choice per build,
# not per image: the kit's libraries are compiled against its headers.
set(TRELVAN_SDK_DIR "${CMAKE_CURRENT_LIST_DIR}/.." CACHE INTERNAL "")

set(TRELVAN_C_LIBRARIES newlib-nano newlib picolibc)
set(TRELVAN_C_LIBRARY newlib-nano CACHE STRING "C library of the firmware: ${TRELVAN_C_LIBRARIES}")
set_property(CACHE TRELVAN_C_LIBRARY PROPERTY STRINGS ${TRELVAN_C_LIBRARIES})
if(NOT TRELVAN_C_LIBRARY IN_LIST TRELVAN_C_LIBRARIES)
    message(FATAL_ERROR "TRELVAN_C_LIBRARY is '${TRELVAN_C_LIBRARY}': choose one of ${TRELVAN_C_LIBRARIES}")
endif()

# The firmware ABI and the C library, on the kit's device target that every
# firmware target links: an application's own CMAKE_C_FLAGS, CMAKE_CXX_FLAGS
# and CMAKE_EXE_LINKER_FLAGS add to them instead of replacing them.
# Address 0 is real memory (vector table, first eflash page): keep stores to it.
set(TRELVAN_CPU_OPTIONS -mcpu=cortex-m33 -mthumb -mfloat-abi=hard -mfpu=fpv5-sp-d16)
if(TRELVAN_C_LIBRARY STREQUAL "newlib-nano")
    set(TRELVAN_LIBC_OPTIONS --specs=nano.specs)
elseif(TRELVAN_C_LIBRARY STREQUAL "picolibc")
    set(TRELVAN_LIBC_OPTIONS --specs=picolibc.specs)
else()
    set(TRELVAN_LIBC_OPTIONS)
endif()
# A build tree configured when the toolchain file still named the C library
# keeps that default in its cache; it would now come twice.
if(CMAKE_EXE_LINKER_FLAGS MATCHES "^(.*) --specs=nano\\.specs (-Wl,--gc-sections)$")
    set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}" CACHE STRING "Flags used by the linker during all build types." FORCE)
endif()
function(trelvan_device_options target)
    target_compile_options(${target} INTERFACE ${TRELVAN_CPU_OPTIONS} ${TRELVAN_LIBC_OPTIONS}
        -ffunction-sections -fdata-sections -fno-delete-null-pointer-checks)
    target_link_options(${target} INTERFACE ${TRELVAN_CPU_OPTIONS} ${TRELVAN_LIBC_OPTIONS} LINKER:--gc-sections)
    if(TRELVAN_C_LIBRARY STREQUAL "picolibc")
        # The kit's start-up replaces picolibc's crt0.
        target_link_options(${target} INTERFACE -nostartfiles)
    endif()
endfunction()

# The kit's libraries are compiled the way the kit measures them, in every
# build that uses them: the options sit on the targets and come after those of
# the application's CMAKE_BUILD_TYPE, so a Debug application gets its own code
# at -O0 with debug information and the drivers still optimised.
#
# Their debug information is DWARF 4: the linker drops the unused functions
# (--gc-sections), and their DWARF 5 address ranges would then start at 0,
# where the vector table is, so that a debugger took an application function
# without debug information (main in a MinSizeRel build) for one of them.
# DWARF 4's ranges of dropped functions come out empty instead.
set(TRELVAN_LIBRARY_OPTIONS -O2 -g -gdwarf-4 -Wall -Wextra)
# They are the freestanding C++ subset whatever C++ flags the application
# sets for itself.
set(TRELVAN_LIBRARY_CXX_OPTIONS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
function(trelvan_kit_library target)
    target_compile_options(${target} PRIVATE ${TRELVAN_LIBRARY_OPTIONS}
        "$<$<COMPILE_LANGUAGE:CXX>:${TRELVAN_LIBRARY_CXX_OPTIONS}>")
endfunction()

function(trelvan_add_firmware target)
    cmake_parse_arguments(FW "SEMIHOSTING;PRINTF_FLOAT" "LINKER_SCRIPT" "LIBS" ${ARGN})
    if(NOT FW_LINKER_SCRIPT)
        set(FW_LINKER_SCRIPT "${TRELVAN_SDK_DIR}/Drivers/Device/trelvan.ld")
    endif()
    add_executable(${target} ${FW_UNPARSED_ARGUMENTS} "${TRELVAN_SDK_DIR}/Drivers/Device/startup_trelvan.cpp")
    # The kit's start-up and semihosting code are the same whatever C++ flags
    # the application sets for itself (its own CMAKE_CXX_FLAGS, -fexceptions):
    # no unwinding tables, which would pull the unwinder into a C image.
    set_source_files_properties("${TRELVAN_SDK_DIR}/Drivers/Device/startup_trelvan.cpp"
        "${TRELVAN_SDK_DIR}/Drivers/Device/semihosting_trelvan.cpp"
        PROPERTIES COMPILE_OPTIONS "${TRELVAN_LIBRARY_CXX_OPTIONS}")
    set_target_properties(${target} PROPERTIES SUFFIX ".elf")
    target_link_libraries(${target} PRIVATE trelvan_device ${FW_LIBS})
    if(FW_SEMIHOSTING)
        # The other system calls of the C library come from the services' console.
        target_sources(${target} PRIVATE "${TRELVAN_SDK_DIR}/Drivers/Device/semihosting_trelvan.cpp")
        target_link_libraries(${target} PRIVATE HAL_Services)
    endif()
    target_link_options(${target} PRIVATE
        "-T${FW_LINKER_SCRIPT}"
        "-Wl,-Map=$<TARGET_FILE_DIR:${target}>/${target}.map"
        "-Wl,--print-memory-usage"
        # A table named g_keep (test images list the functions a test calls by
        # symbol in it) is a root of the linker's section garbage collection.
        "-Wl,--undefined=g_keep")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${FW_LINKER_SCRIPT}")
    if(TRELVAN_C_LIBRARY STREQUAL "newlib-nano" AND FW_PRINTF_FLOAT)
        target_link_options(${target} PRIVATE "LINKER:--undefined=_printf_float")
    elseif(TRELVAN_C_LIBRARY STREQUAL "picolibc")
        if(FW_PRINTF_FLOAT)
            target_link_options(${target} PRIVATE "LINKER:--defsym=vfprintf=__d_vfprintf")
        else()
            target_link_options(${target} PRIVATE "LINKER:--defsym=vfprintf=__i_vfprintf")
        endif()
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}> $<TARGET_FILE_DIR:${target}>/${target}.bin
        COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${target}> $<TARGET_FILE_DIR:${target}>/${target}.hex
        COMMAND ${CMAKE_COMMAND} -DELF=$<TARGET_FILE:${target}> -DNM=${CMAKE_NM} -P ${TRELVAN_SDK_DIR}/cmake/trelvan_size_report.cmake
        VERBATIM)
endfunction()
