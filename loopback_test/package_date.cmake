# Read by cpack, for each kind of package it makes (CPACK_GENERATOR).

# Every time stamp in the packages is the build's source date (the last commit's), so that a
# rebuild of the same commit gives the same bytes.
if(CPACK_SOURCE_DATE_EPOCH AND NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_SOURCE_DATE_EPOCH})
endif()

# A dynamic cross build's .deb (cmake/packages.cmake): dpkg-shlibdeps looks for the target's
# libraries, or there is none, and cpack says what to do.
if(CPACK_GENERATOR STREQUAL "DEB")
  if(CPACK_LOOPBACK_DEB_REFUSAL)
    message(FATAL_ERROR "No .deb: ${CPACK_LOOPBACK_DEB_REFUSAL}")
  elseif(CPACK_LOOPBACK_SHLIBDEPS_ARCH)
    set(ENV{DEB_HOST_ARCH} ${CPACK_LOOPBACK_SHLIBDEPS_ARCH})
  endif()
endif()
