# The packages, made by cpack from the install rules: cpack (or cpack -G DEB) gives loopback-test
# (the program; a static armel build's for armhf too) and libserial-port-dev (the layer); cpack
# (or cpack -G TGZ) one tarball of both for a root file system. A musl build's layer links with
# musl toolchains only, so its development package and tarball say so in their names:
# libserial-port-musl-dev and loopback-test-musl.
# Included before the install rules, which use its helpers.

# Every time stamp in the archives is the last commit's (or SOURCE_DATE_EPOCH's), so that a
# rebuild of the same commit gives the same bytes.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(LOOPBACK_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE LOOPBACK_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
# The same date as the man page gives it (YYYY-MM-DD, UTC): today's for a tree without git or
# SOURCE_DATE_EPOCH, which cannot be rebuilt to the same bytes anyway.
if(LOOPBACK_SOURCE_DATE_EPOCH)
  set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${LOOPBACK_SOURCE_DATE_EPOCH})
  string(TIMESTAMP LOOPBACK_SOURCE_DATE "%Y-%m-%d" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
else()
  string(TIMESTAMP LOOPBACK_SOURCE_DATE "%Y-%m-%d" UTC)
endif()

# The packages' architecture: the compiler's target's, as Debian names it.
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine OUTPUT_VARIABLE target_triplet
  OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(DPKG_ARCHITECTURE dpkg-architecture)
if(DPKG_ARCHITECTURE)
  execute_process(COMMAND ${DPKG_ARCHITECTURE} -t ${target_triplet} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE LOOPBACK_PACKAGE_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT LOOPBACK_PACKAGE_ARCH)
  set(LOOPBACK_PACKAGE_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

# The program's packages: one for the build's architecture (component runtime), and, for a
# static armel program, one for armhf as well (component runtime_armhf) that holds the same
# files. The soft-float ARMv5TE program needs no library, so it runs as it is on an armhf
# userland (Raspberry Pi OS, BeagleBone's Debian, Armbian), where dpkg takes only armhf (or
# all) packages; the layer's package and the tarball stay armel.
set(LOOPBACK_RUNTIME_COMPONENTS runtime)
set(LOOPBACK_PROGRAM_ARCHS ${LOOPBACK_PACKAGE_ARCH})
if(LOOPBACK_STATIC AND LOOPBACK_PACKAGE_ARCH STREQUAL "armel")
  list(APPEND LOOPBACK_RUNTIME_COMPONENTS runtime_armhf)
  list(APPEND LOOPBACK_PROGRAM_ARCHS armhf)
endif()

# The packages' names.
if(LOOPBACK_LIBC STREQUAL "musl")
  set(LOOPBACK_DEV_PACKAGE libserial-port-musl-dev)
  set(LOOPBACK_TARBALL loopback-test-musl)
else()
  set(LOOPBACK_DEV_PACKAGE libserial-port-dev)
  set(LOOPBACK_TARBALL loopback-test)
endif()

# loopback_gzip(FILE TARGET): FILE.gz beside FILE, made by TARGET, as Debian wants it (gzip -9n:
# no name, no time stamp).
function(loopback_gzip file target)
  add_custom_command(OUTPUT ${file}.gz COMMAND gzip -9nkf ${file} DEPENDS ${file} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${file}.gz)
endfunction()

# loopback_install_docs(PACKAGE COMPONENT): the copyright file and changelog that Debian asks of
# every package, in share/doc/PACKAGE.
set(LOOPBACK_PACKAGE_MAINTAINER "The loopback_test authors <loopback-test@example.org>" CACHE STRING
    "Maintainer named in the packages and their changelog")
configure_file(${PROJECT_SOURCE_DIR}/loopback_test/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
loopback_gzip(${PROJECT_BINARY_DIR}/changelog changelog_gz)
function(loopback_install_docs package component)
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${doc_dir} RENAME copyright
    COMPONENT ${component})
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${doc_dir} COMPONENT ${component})
endfunction()

# What cpack makes.
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_NAME loopback-test)
set(CPACK_PACKAGE_VENDOR "The loopback_test authors")
set(CPACK_PACKAGE_CONTACT ${LOOPBACK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_FILE_NAME ${LOOPBACK_TARBALL}_${PROJECT_VERSION}_${LOOPBACK_PACKAGE_ARCH})
# Installed with DESTDIR and the prefix /usr, for the tarball as for the .deb files, so that the
# install step sees the packages' own prefix (serial_port.pc names it).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_DATE_EPOCH ${LOOPBACK_SOURCE_DATE_EPOCH})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/loopback_test/package_date.cmake)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_COMPONENTS_ALL ${LOOPBACK_RUNTIME_COMPONENTS} development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LOOPBACK_PACKAGE_ARCH})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(runtime_description "serial port loopback diagnostic
loopback_test opens the board's serial port (${LOOPBACK_DEVICE}), sets it raw
at ${LOOPBACK_FORMAT}, no flow control, and sends A, B, C, D, ... one byte every
${LOOPBACK_PAUSE_MS} ms through a loopback plug (TX wired to RX). It reads every byte back and
reports whether all came back unchanged, as a console log (-l), one status
digit (-s) and the exit status.")
# A static program needs no libraries; a dynamic one gets its dependencies from dpkg-shlibdeps.
if(LOOPBACK_STATIC)
  set(shlibdeps OFF)
else()
  set(shlibdeps ON)
endif()
# dpkg-shlibdeps finds a dynamic cross program's libraries only where dpkg has them from the
# target's own packages: for Debian's armhf cross compiler, libc6:armhf and libgcc-s1:armhf
# (multiarch: their ld.so.conf.d file names their directory). The compiler's *-cross copies of
# them it does not find (and their shlibs files name packages that no board has); a sysroot's
# libraries dpkg knows nothing of. Where it cannot, cpack -G DEB stops with what to do instead
# (package_date.cmake); cpack -G TGZ makes the tarball.
set(LOOPBACK_DEB_REFUSAL "")
if(NOT LOOPBACK_STATIC AND CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSROOT)
    set(LOOPBACK_DEB_REFUSAL "a dynamic program linked against the sysroot ${CMAKE_SYSROOT}, \
whose libraries dpkg-shlibdeps cannot know, gets no .deb: make the tarball alone with cpack -G TGZ, \
or build the program static (-DLOOPBACK_STATIC=ON) for its .deb")
  else()
    set(missing "")
    foreach(package libc6 libgcc-s1)
      execute_process(COMMAND dpkg-query -W -f=\${Status} ${package}:${LOOPBACK_PACKAGE_ARCH}
        OUTPUT_VARIABLE status ERROR_QUIET)
      if(NOT status MATCHES "ok installed")
        list(APPEND missing ${package}:${LOOPBACK_PACKAGE_ARCH})
      endif()
    endforeach()
    if(missing)
      string(JOIN " " missing ${missing})
      set(LOOPBACK_DEB_REFUSAL "the dynamic program's dependencies come from dpkg-shlibdeps, \
which needs the target's libraries as dpkg knows them: dpkg --add-architecture \
${LOOPBACK_PACKAGE_ARCH} && apt-get update && apt-get install ${missing}, then configure again; \
or make the tarball alone with cpack -G TGZ, or build the program static (-DLOOPBACK_STATIC=ON)")
    endif()
  endif()
  if(LOOPBACK_DEB_REFUSAL)
    message(STATUS "No .deb from cpack: ${LOOPBACK_DEB_REFUSAL}")
  endif()
endif()
set(CPACK_LOOPBACK_DEB_REFUSAL "${LOOPBACK_DEB_REFUSAL}")
foreach(component ${LOOPBACK_RUNTIME_COMPONENTS})
  string(TOUPPER ${component} component)
  set(CPACK_DEBIAN_${component}_PACKAGE_NAME loopback-test)
  set(CPACK_DEBIAN_${component}_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_${component}_DESCRIPTION "${runtime_description}")
  set(CPACK_DEBIAN_${component}_PACKAGE_SHLIBDEPS ${shlibdeps})
endforeach()
set(CPACK_DEBIAN_RUNTIME_ARMHF_PACKAGE_ARCHITECTURE armhf)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${LOOPBACK_DEV_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(dev_summary "serial port layer of loopback_test (static library)")
set(dev_body "serial_port opens a serial device in raw mode and sends or receives blocks of
bytes with a time limit, each call returning a byte count or a negative result
code. This package holds its header, its static library, a CMake package
config (find_package(serial_port) gives the target serial_port::serial_port)
and serial_port.pc for pkg-config.")
if(LOOPBACK_LIBC STREQUAL "musl")
  set(dev_summary "serial port layer of loopback_test for musl (static library)")
  string(APPEND dev_body "
.
The library is built against musl: link it with a musl toolchain (musl-gcc,
or a compiler with musl-gcc's specs), statically. A glibc toolchain cannot
link it; libserial-port-dev, from a glibc build, serves those.")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_CONFLICTS libserial-port-dev)
endif()
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "${dev_summary}
${dev_body}")
include(CPack)

