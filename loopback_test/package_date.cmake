# Read by cpack, for each kind of package it makes (CPACK_GENERATOR).

# Every time stamp in the packages is the build's source date (the last commit's), so that a
# rebuild of the same commit gives the same bytes.
if(CPACK_SOURCE_DATE_EPOCH AND NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_SOURCE_DATE_EPOCH})
endif()

# A dynamic cross build's .deb, where dpkg-shlibdeps cannot find the program's libraries
# (cmake/packages.cmake): cpack says what to do instead.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_LOOPBACK_DEB_REFUSAL)
  message(FATAL_ERROR "No .deb: ${CPACK_LOOPBACK_DEB_REFUSAL}")
endif()
