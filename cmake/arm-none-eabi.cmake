# Cross toolchain for TRELVAN firmware (Debian's gcc-arm-none-eabi).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR cortex-m33)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The firmware ABI, fixed for every image and library so that applications
# link. These are only the defaults of the build: the kit's device target
# (trelvan_firmware.cmake) carries the ABI and the C library for every
# firmware target, whatever the application sets as its own flags.
set(TRELVAN_CPU_FLAGS "-mcpu=cortex-m33 -mthumb -mfloat-abi=hard -mfpu=fpv5-sp-d16")
# Address 0 is real memory (vector table, first eflash page): keep stores to it.
set(TRELVAN_COMMON_FLAGS "${TRELVAN_CPU_FLAGS} -ffunction-sections -fdata-sections -fno-delete-null-pointer-checks")
set(CMAKE_C_FLAGS_INIT "${TRELVAN_COMMON_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${TRELVAN_COMMON_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${TRELVAN_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${TRELVAN_CPU_FLAGS} -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
