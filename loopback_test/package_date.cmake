# Read by cpack: every time stamp in the packages is the build's source date (the last commit's),
# so that a rebuild of the same commit gives the same bytes.
if(CPACK_SOURCE_DATE_EPOCH AND NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_SOURCE_DATE_EPOCH})
endif()
