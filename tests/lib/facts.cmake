# The tests' derived facts, asked once at configure time from the harness (tests/lib/harness:
# the descriptors, the limits and the kinds of test, each worked out there once): the run limits
# that the CMake files use, and in the board suite the boards, their tests and each test's facts
# file. Included by tests/CMakeLists.txt in every build, after run_facts.sh is made.

# The harness's Python, Debian's, which has the modules the farm and LAVA tests need.
find_program(LOOPBACK_PYTHON python3 HINTS /usr/bin)
# Each test's facts file, facts/TEST in the tests' build directory, and its work directory.
set(LOOPBACK_FACTS_DIR ${CMAKE_CURRENT_BINARY_DIR}/facts)
set(LOOPBACK_RUNS_DIR ${CMAKE_CURRENT_BINARY_DIR}/runs)
set(LOOPBACK_HARNESS ${CMAKE_CURRENT_LIST_DIR})

# loopback_harness_facts(SUITE [ARG...]): asks the harness (python3 -m harness.cmake --suite
# SUITE ARG...) for this build's facts and includes what it made: loopback_run_limit_PASSES, and
# for the board suite the kinds' own programs, LOOPBACK_BOARDS and its tests
# (loopback_harness_test). The build configures
# again when a descriptor, a kernel fragment or the harness changes, or a descriptor is added.
macro(loopback_harness_facts suite)
  if(NOT LOOPBACK_PYTHON)
    message(FATAL_ERROR "The tests need python3 (Debian: python3)")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${LOOPBACK_HARNESS}
    ${LOOPBACK_PYTHON} -B -m harness.cmake --suite ${suite}
    --run-facts ${CMAKE_CURRENT_BINARY_DIR}/run_facts.sh --out ${CMAKE_CURRENT_BINARY_DIR}/harness.cmake
    --facts-dir ${LOOPBACK_FACTS_DIR} --runs-dir ${LOOPBACK_RUNS_DIR} ${ARGN}
    RESULT_VARIABLE failed ERROR_VARIABLE why)
  if(failed)
    message(FATAL_ERROR "The harness could not give the tests' facts: ${why}")
  endif()
  file(GLOB harness_sources CONFIGURE_DEPENDS ${LOOPBACK_HARNESS}/harness/*.py
    ${LOOPBACK_HARNESS}/../board/boards/*.board)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${harness_sources}
    ${LOOPBACK_HARNESS}/../board/port_states ${LOOPBACK_HARNESS}/../board/boards/defaults)
  include(${CMAKE_CURRENT_BINARY_DIR}/harness.cmake)
  if(LOOPBACK_BOARD_FILES)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LOOPBACK_BOARD_FILES})
  endif()
endmacro()

# loopback_harness_test(NAME SCRIPT LABEL [TIMEOUT S] [RESOURCE_LOCK LOCK] [DISABLED TRUE]
#                       [FIXTURES_REQUIRED FIXTURE...] [FIXTURES_SETUP FIXTURE...]): the harness's
# test NAME, tests/SCRIPT with its facts file (harness.cmake made both), under LABEL, skipped
# with 77. The facts file is all it needs: no variable of its environment names the build.
function(loopback_harness_test name script label)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "TIMEOUT;RESOURCE_LOCK;DISABLED"
    "FIXTURES_REQUIRED;FIXTURES_SETUP")
  add_test(NAME ${name} COMMAND ${LOOPBACK_PYTHON} -B ${PROJECT_SOURCE_DIR}/tests/${script}
    ${LOOPBACK_FACTS_DIR}/${name})
  set_tests_properties(${name} PROPERTIES LABELS ${label} SKIP_RETURN_CODE 77)
  foreach(property TIMEOUT RESOURCE_LOCK DISABLED FIXTURES_REQUIRED FIXTURES_SETUP)
    if(DEFINED arg_${property})
      set_tests_properties(${name} PROPERTIES ${property} "${arg_${property}}")
    endif()
  endforeach()
endfunction()

# loopback_run_limit(OUT PASSES): the limit of a run of PASSES passes at its longest, every send
# waiting out its limit (the harness's, for the pass counts the CMake files name).
function(loopback_run_limit out passes)
  if(NOT DEFINED loopback_run_limit_${passes})
    message(FATAL_ERROR "the harness gives no run limit of ${passes} passes (harness.cmake)")
  endif()
  set(${out} ${loopback_run_limit_${passes}} PARENT_SCOPE)
endfunction()

# loopback_test_facts(TEST KEY VALUE [KEY VALUE...]): a shell test's own facts, its time limits
# and bounds, as KEY=VALUE lines in facts/TEST, which its environment names in
# LOOPBACK_TEST_FACTS (tests/lib/lib.sh reads it); TIMEOUT_S is its CTest TIMEOUT. After the
# test's ENVIRONMENT is set: this appends to it.
function(loopback_test_facts test)
  set(text "# ${test}: its facts, made by tests/lib/facts.cmake (TIMEOUT_S is its CTest TIMEOUT)\n")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs key value)
    string(APPEND text "${key}=${value}\n")
    if(key STREQUAL "TIMEOUT_S")
      set_tests_properties(${test} PROPERTIES TIMEOUT ${value})
    endif()
  endwhile()
  file(WRITE ${LOOPBACK_FACTS_DIR}/${test} "${text}")
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
    LOOPBACK_TEST_FACTS=${LOOPBACK_FACTS_DIR}/${test})
endfunction()
