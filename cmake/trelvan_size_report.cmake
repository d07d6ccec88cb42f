# The size report of a firmware image, after the link: SRAM as the image
# lays it out, static data (SRAM code, .data, .bss), the main stack the
# linker script reserves and the heap (the rest, between the two). The
# linker's --print-memory-usage, printed before it, counts neither the stack
# nor the heap.
#   cmake -DELF=<image.elf> -DNM=<nm> -P trelvan_size_report.cmake
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(rc)
    message(FATAL_ERROR "size report: ${NM} ${ELF} failed")
endif()
foreach(name __heap_start __heap_end __StackLimit __StackTop)
    if(NOT symbols MATCHES "([0-9a-fA-F]+) [A-Za-z] ${name}\n")
        message(STATUS "size report: ${ELF} has no ${name}: not the kit's linker script")
        return()
    endif()
    math(EXPR ${name} "0x${CMAKE_MATCH_1}")
endforeach()
set(sram_base 0x20000000)
set(sram_size 65536)
math(EXPR static "${__heap_start} - ${sram_base}")
math(EXPR heap "${__heap_end} - ${__heap_start}")
math(EXPR stack "${__StackTop} - ${__StackLimit}")
math(EXPR permille "(${static} + ${stack}) * 1000 / ${sram_size}")
math(EXPR whole "${permille} / 10")
math(EXPR tenth "${permille} % 10")
get_filename_component(image ${ELF} NAME_WE)
message(STATUS "${image}: SRAM static ${static} B + stack ${stack} B = ${whole}.${tenth} % of 64 KB; "
               "heap ${heap} B between them")
