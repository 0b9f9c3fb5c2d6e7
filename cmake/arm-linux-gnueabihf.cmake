# Cross build for 32-bit ARM Linux with Debian's arm-linux-gnueabihf toolchain (ARMv7-A, hard
# float). Another toolchain for the same target takes its own prefix, e.g.
#   -DCROSS_PREFIX=/opt/board-sdk/bin/arm-none-linux-gnueabihf- -DCROSS_SYSROOT=/opt/board-sdk/libc
# Tests run under qemu-arm (user-mode emulation) when it is installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CROSS_PREFIX "arm-linux-gnueabihf-" CACHE STRING "Prefix of the cross compiler's commands")
set(CROSS_SYSROOT "/usr/arm-linux-gnueabihf" CACHE PATH
    "Target C library that qemu-arm loads dynamic programs from")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CROSS_PREFIX CROSS_SYSROOT)

set(CMAKE_C_COMPILER ${CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${CROSS_PREFIX}g++)

find_program(QEMU_ARM qemu-arm)
if(QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_ARM} -L ${CROSS_SYSROOT})
endif()
