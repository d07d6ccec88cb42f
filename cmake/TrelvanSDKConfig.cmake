# The TRELVAN SDK for an application's CMake project, from a kit checkout
#   include(<kit>/cmake/TrelvanSDKConfig.cmake)
# or from an installed kit
#   find_package(TrelvanSDK REQUIRED)
# in a project configured with the kit's toolchain file
# (-DCMAKE_TOOLCHAIN_FILE=<kit>/cmake/arm-none-eabi.cmake). It gives
# trelvan_add_firmware() and the kit's libraries HAL_Driver, HAL_Services, BSP
# and system_trelvan, compiled from their sources in the application's build
# with the kit's own flags.
get_filename_component(TRELVAN_SDK "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "TRELVAN SDK: configure with -DCMAKE_TOOLCHAIN_FILE=${TRELVAN_SDK}/cmake/arm-none-eabi.cmake")
endif()
include(${TRELVAN_SDK}/cmake/trelvan_firmware.cmake)
if(NOT TARGET HAL_Driver)
    add_subdirectory(${TRELVAN_SDK}/Drivers ${CMAKE_BINARY_DIR}/trelvan_drivers)
endif()
set(TrelvanSDK_FOUND TRUE)
