# The toolchain files' settings that must point at something, checked before CMake first tries
# the compiler (arm-linux.cmake names this file as CMAKE_USER_MAKE_RULES_OVERRIDE): each stops
# the configure step with what to do.
if(CROSS_SYSROOT)
  if(NOT IS_DIRECTORY "${CROSS_SYSROOT}")
    message(FATAL_ERROR "CROSS_SYSROOT '${CROSS_SYSROOT}' does not exist: give the SDK's "
      "target root (the directory that holds usr/include and lib), or leave it empty for the "
      "compiler's own")
  elseif(NOT IS_DIRECTORY "${CROSS_SYSROOT}/usr/include")
    message(FATAL_ERROR "CROSS_SYSROOT '${CROSS_SYSROOT}' has no usr/include: give the SDK's "
      "target root (the directory that holds usr/include and lib), or leave it empty for the "
      "compiler's own")
  endif()
endif()
# The musl build's specs file (cmake/arm-linux-musleabi.cmake).
if(CROSS_SPECS AND NOT EXISTS "${CROSS_SPECS}")
  message(FATAL_ERROR "CROSS_SPECS '${CROSS_SPECS}', the specs file that points the compiler at "
    "musl, does not exist: install musl's armel package (dpkg --add-architecture armel && "
    "apt-get update && apt-get install musl-dev:armel), or for a musl toolchain of its own give "
    "its prefix and no specs file (-DCROSS_PREFIX=.../arm-linux-musleabi- -DCROSS_SPECS=)")
endif()
