# Cross build for 32-bit ARM Linux with Debian's glibc toolchain for ARMv5TE soft float (armel).
# The test suite uses it to run whole on the oldest core, an ARM926.
set(CROSS_PREFIX "arm-linux-gnueabi-" CACHE STRING "Prefix of the cross compiler's commands")
set(CROSS_SYSROOT "" CACHE PATH
    "The compiler's and linker's sysroot (an SDK's target root); empty for the compiler's own")
set(CROSS_QEMU_CPU "arm926" CACHE STRING "Core that qemu-arm emulates for the tests")
set(CROSS_LIBC_SO libc.so.6)
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux.cmake)
