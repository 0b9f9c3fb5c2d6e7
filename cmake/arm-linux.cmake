# What every 32-bit ARM Linux toolchain file here shares. The including file sets CROSS_PREFIX,
# CROSS_SYSROOT (the compiler's and linker's sysroot: a vendor SDK's target root; empty for the
# compiler's own), CROSS_QEMU_CPU (the core the tests are emulated on) and, for a dynamic C
# library, CROSS_LIBC_SO (its file name, e.g. libc.so.6) before it includes this one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CROSS_PREFIX CROSS_SYSROOT CROSS_QEMU_CPU)

set(CMAKE_C_COMPILER ${CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${CROSS_PREFIX}g++)

# A build directory configured before CROSS_SYSROOT reached the compiler may hold its old default,
# the toolchain's own /usr/arm-linux-gnueabihf, which is no sysroot: it means the compiler's own.
string(REGEX REPLACE "-$" "" triplet "${CROSS_PREFIX}")
if(CROSS_SYSROOT STREQUAL "/usr/${triplet}")
  set_property(CACHE CROSS_SYSROOT PROPERTY VALUE "")
  set(CROSS_SYSROOT "")
endif()

# With a sysroot, the compiler and linker take the target's headers and libraries from it
# (--sysroot on every compile and link), and find_library, find_path and find_package look only
# there; programs come from the host.
if(CROSS_SYSROOT)
  set(CMAKE_SYSROOT ${CROSS_SYSROOT})
endif()
# A sysroot or specs file that is not there stops the configure step with what to do, in
# arm-linux-checks.cmake: CMake reads it once it has found the make program and the compiler,
# and before it tries the compiler. (Stopped here, CMake would also say it found no make
# program; stopped by the compiler's first try, it would say only that the compiler cannot
# compile.)
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/arm-linux-checks.cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests of a cross build run under user-mode emulation (no binfmt_misc entry is assumed), with
# the target's dynamic C library from the sysroot or, without one, from the compiler's own: its
# built-in sysroot, else the directory above its CROSS_LIBC_SO (/usr/arm-linux-gnueabihf for
# Debian's armhf compiler).
find_program(QEMU_ARM qemu-arm)
if(QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_ARM} -cpu ${CROSS_QEMU_CPU})
  set(target_libs ${CROSS_SYSROOT})
  if(NOT target_libs AND CROSS_LIBC_SO)
    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-sysroot OUTPUT_VARIABLE target_libs
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT target_libs OR target_libs STREQUAL "/")
      execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=${CROSS_LIBC_SO}
        OUTPUT_VARIABLE libc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      set(target_libs "")
      if(IS_ABSOLUTE "${libc}")
        get_filename_component(target_libs ${libc}/../.. ABSOLUTE)
      endif()
    endif()
  endif()
  if(target_libs)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -L ${target_libs})
  endif()
endif()
