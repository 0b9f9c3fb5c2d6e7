# Cross build for 32-bit ARM Linux with Debian's glibc toolchain for ARMv7-A hard float (armhf):
# Cortex-A7 and later on an armhf system. A vendor SDK's toolchain for the same target takes its
# prefix and, if its compiler needs one, its sysroot (the target root with usr/include and lib),
# e.g.
#   -DCROSS_PREFIX=/opt/board-sdk/bin/arm-none-linux-gnueabihf- -DCROSS_SYSROOT=/opt/board-sdk/sysroot
set(CROSS_PREFIX "arm-linux-gnueabihf-" CACHE STRING "Prefix of the cross compiler's commands")
set(CROSS_SYSROOT "" CACHE PATH
    "The compiler's and linker's sysroot (an SDK's target root); empty for the compiler's own")
set(CROSS_QEMU_CPU "cortex-a7" CACHE STRING "Core that qemu-arm emulates for the tests")
set(CROSS_LIBC_SO libc.so.6)
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux.cmake)
