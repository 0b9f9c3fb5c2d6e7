# What every 32-bit ARM Linux toolchain file here shares. The including file sets CROSS_PREFIX,
# CROSS_SYSROOT (the C library qemu-arm loads dynamic programs from; empty for none) and
# CROSS_QEMU_CPU (the core the tests are emulated on) before it includes this one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CROSS_PREFIX CROSS_SYSROOT CROSS_QEMU_CPU)

set(CMAKE_C_COMPILER ${CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${CROSS_PREFIX}g++)

# Tests of a cross build run under user-mode emulation (no binfmt_misc entry is assumed).
find_program(QEMU_ARM qemu-arm)
if(QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_ARM} -cpu ${CROSS_QEMU_CPU})
  if(CROSS_SYSROOT)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -L ${CROSS_SYSROOT})
  endif()
endif()
