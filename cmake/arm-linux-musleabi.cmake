# The board build: 32-bit ARM Linux with musl, ARMv5TE soft float (EABI), linked static. The
# binary runs on every core from the ARM926 on, on soft- and hard-float systems alike, and asks
# the kernel only for calls that every EABI kernel has. By default it is Debian's armel compiler
# switched to musl by musl-gcc's specs (packages g++-arm-linux-gnueabi and musl-dev:armel). A
# musl toolchain of its own takes its prefix and no specs, e.g.
#   -DCROSS_PREFIX=/opt/board-sdk/bin/arm-linux-musleabi- -DCROSS_SPECS=
set(CROSS_PREFIX "arm-linux-gnueabi-" CACHE STRING "Prefix of the cross compiler's commands")
set(CROSS_SPECS "/usr/lib/arm-linux-musleabi/musl-gcc.specs" CACHE STRING
    "GCC specs file that points the compiler at musl; empty for a musl toolchain")
set(CROSS_SYSROOT "" CACHE PATH
    "The compiler's and linker's sysroot, if a musl toolchain needs one; Debian's does not")
set(CROSS_QEMU_CPU "arm926" CACHE STRING "Core that qemu-arm emulates for the tests")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CROSS_SPECS)

set(target_flags "-march=armv5te -mfloat-abi=soft")
if(CROSS_SPECS)
  string(APPEND target_flags " -specs=${CROSS_SPECS}")
endif()
set(CMAKE_C_FLAGS_INIT "${target_flags}")
set(CMAKE_CXX_FLAGS_INIT "${target_flags} -fno-exceptions -fno-rtti")
# (The compile flags reach the link as well, and with them the specs.)

# There is no C++ runtime for the board: C++ programs link through the C driver, so that code
# needing libstdc++ fails to link instead of pulling in the glibc toolchain's.
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_C_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
set(LOOPBACK_CXX_RUNTIME OFF)
# The layer's static library calls musl's symbols: its packages say they are for musl toolchains.
set(LOOPBACK_LIBC musl)

include(${CMAKE_CURRENT_LIST_DIR}/arm-linux.cmake)
