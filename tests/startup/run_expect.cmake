cmake_minimum_required(VERSION 3.25)
# Runs ELF on the board with the command line (trelvan-sim at SIM) and checks
# its exit status against STATUS and its standard output and error, joined,
# against the regular expression OUTPUT.
execute_process(COMMAND ${SIM} run ${ELF} --time-limit 1
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}exit status ${rc}")
if(NOT rc STREQUAL "${STATUS}")
    message(FATAL_ERROR "${ELF}: exit status ${rc}, expected ${STATUS}")
endif()
if(NOT "${out}${err}" MATCHES "${OUTPUT}")
    message(FATAL_ERROR "${ELF}: output does not match: ${OUTPUT}")
endif()
