# trelvan_add_firmware(<target> <sources>... [LIBS <libs>...] [LINKER_SCRIPT <file>]
#                      [SEMIHOSTING])
#
# Builds a TRELVAN firmware image: <target>.elf with a map file, and
# <target>.bin and <target>.hex beside it. The image gets the start-up code
# and the device linker script unless LINKER_SCRIPT names another one.
# SEMIHOSTING sends the console (printf, puts) to the debugger or the virtual
# board and ends the run there with the status of exit() or of main's return;
# such an image stops a real chip that runs without a debugger.
set(TRELVAN_SDK_DIR "${CMAKE_CURRENT_LIST_DIR}/.." CACHE INTERNAL "")

# The kit's libraries are compiled the way the kit measures them, in every
# build that uses them: the options sit on the targets and come after those of
# the application's CMAKE_BUILD_TYPE, so a Debug application gets its own code
# at -O0 with debug information and the drivers still optimised.
set(TRELVAN_LIBRARY_OPTIONS -O2 -g -Wall -Wextra)
function(trelvan_kit_library target)
    target_compile_options(${target} PRIVATE ${TRELVAN_LIBRARY_OPTIONS})
endfunction()

function(trelvan_add_firmware target)
    cmake_parse_arguments(FW "SEMIHOSTING" "LINKER_SCRIPT" "LIBS" ${ARGN})
    if(NOT FW_LINKER_SCRIPT)
        set(FW_LINKER_SCRIPT "${TRELVAN_SDK_DIR}/Drivers/Device/trelvan.ld")
    endif()
    add_executable(${target} ${FW_UNPARSED_ARGUMENTS} "${TRELVAN_SDK_DIR}/Drivers/Device/startup_trelvan.cpp")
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
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}> $<TARGET_FILE_DIR:${target}>/${target}.bin
        COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${target}> $<TARGET_FILE_DIR:${target}>/${target}.hex
        VERBATIM)
endfunction()
