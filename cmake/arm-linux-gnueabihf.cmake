# Cross build for 32-bit ARM Linux with Debian's glibc toolchain for ARMv7-A hard float (armhf):
# Cortex-A7 and later on an armhf system. Another toolchain for the same target takes its own
# prefix, e.g.
#   -DCROSS_PREFIX=/opt/board-sdk/bin/arm-none-linux-gnueabihf- -DCROSS_SYSROOT=/opt/board-sdk/libc
set(CROSS_PREFIX "arm-linux-gnueabihf-" CACHE STRING "Prefix of the cross compiler's commands")
set(CROSS_SYSROOT "/usr/arm-linux-gnueabihf" CACHE PATH
    "Target C library that qemu-arm loads dynamic programs from")
set(CROSS_QEMU_CPU "cortex-a7" CACHE STRING "Core that qemu-arm emulates for the tests")
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux.cmake)
