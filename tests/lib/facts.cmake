# The tests' derived facts, each worked out once, here, from the build's facts (the top
# CMakeLists.txt) and the board descriptors: the time limits and bounds of each test, which
# CTest's TIMEOUT and the test's script both take (loopback_test_facts), and the boards with
# their kinds of test and the tests' names (published in run_facts.sh for docs_test). Included
# by tests/CMakeLists.txt in every build.

# Something that takes SECONDS on a quiet machine, at the speed of the board it runs on (its
# descriptor's slow), is given LOOPBACK_LIMIT_SLACK_S + LOOPBACK_LIMIT_FACTOR * slow * SECONDS:
# a loaded 2-core machine runs an emulated board several times slower. A board's boot up to its
# run takes LOOPBACK_BOOT_S.
set(LOOPBACK_BOOT_S 15)
set(LOOPBACK_LIMIT_FACTOR 3)
set(LOOPBACK_LIMIT_SLACK_S 30)
# The longest a pass takes when its echo is missing, and when its send waits out its limit too.
math(EXPR LOOPBACK_PASS_MS "${LOOPBACK_PAUSE_MS} + ${LOOPBACK_ECHO_WAIT_MS}")
math(EXPR LOOPBACK_FAILING_PASS_MS "${LOOPBACK_PASS_MS} + 1000 * ${LOOPBACK_SEND_LIMIT_S}")
# Each test's facts file, facts/TEST in the tests' build directory.
set(LOOPBACK_FACTS_DIR ${CMAKE_CURRENT_BINARY_DIR}/facts)

# loopback_limit(OUT SECONDS SLOW): the limit for what takes SECONDS at a board's SLOW.
function(loopback_limit out seconds slow)
  math(EXPR limit "${LOOPBACK_LIMIT_SLACK_S} + ${LOOPBACK_LIMIT_FACTOR} * ${slow} * ${seconds}")
  set(${out} ${limit} PARENT_SCOPE)
endfunction()

# loopback_run_seconds(OUT PASSES FAILING): the longest a run of PASSES passes takes, in whole
# seconds rounded up, when no echo comes back and FAILING of its sends wait out their limit, and
# its close takes its limit.
function(loopback_run_seconds out passes failing)
  math(EXPR seconds "(${passes} * ${LOOPBACK_PASS_MS} + 999) / 1000 \
    + ${failing} * ${LOOPBACK_SEND_LIMIT_S} + ${LOOPBACK_CLOSE_LIMIT_S}")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

# loopback_run_limit(OUT PASSES [SLOW]): the limit for a run of PASSES passes at its longest,
# every send waiting out its limit, on a board of SLOW (1: this machine).
function(loopback_run_limit out passes)
  set(slow 1)
  if(ARGC GREATER 2)
    set(slow ${ARGV2})
  endif()
  loopback_run_seconds(seconds ${passes} ${passes})
  loopback_limit(limit ${seconds} ${slow})
  set(${out} ${limit} PARENT_SCOPE)
endfunction()

# loopback_boot_limit(OUT SLOW [RUN_SECONDS...]): the limit for a boot of a board of SLOW that
# runs what takes each RUN_SECONDS after its boot.
function(loopback_boot_limit out slow)
  set(seconds ${LOOPBACK_BOOT_S})
  foreach(run IN LISTS ARGN)
    math(EXPR seconds "${seconds} + ${run}")
  endforeach()
  loopback_limit(limit ${seconds} ${slow})
  set(${out} ${limit} PARENT_SCOPE)
endfunction()

# loopback_boots_timeout(OUT BOOT_LIMIT...): the CTest TIMEOUT of a test whose boots have these
# limits: each boot, the longest once more (a boot that hung before its init boots again:
# qemu.sh's board_boot), and a minute more.
function(loopback_boots_timeout out)
  set(timeout 60)
  set(longest 0)
  foreach(limit IN LISTS ARGN)
    math(EXPR timeout "${timeout} + ${limit}")
    if(limit GREATER longest)
      set(longest ${limit})
    endif()
  endforeach()
  math(EXPR timeout "${timeout} + ${longest}")
  set(${out} ${timeout} PARENT_SCOPE)
endfunction()

# loopback_minutes(OUT SECONDS): SECONDS in whole minutes, rounded up.
function(loopback_minutes out seconds)
  math(EXPR minutes "(${seconds} + 59) / 60")
  set(${out} ${minutes} PARENT_SCOPE)
endfunction()

# loopback_test_facts(TEST KEY VALUE [KEY VALUE...]): TEST's own facts, its time limits and
# bounds, as KEY=VALUE lines in facts/TEST, which its environment names in LOOPBACK_TEST_FACTS
# (tests/lib/lib.sh reads it); TIMEOUT_S is its CTest TIMEOUT. After the test's ENVIRONMENT is
# set: this appends to it.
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

# The kinds of test a board descriptor can name, and what each test is called (tests/README.md
# lists them).
set(LOOPBACK_BOARD_KINDS board state breaks floor y2038 ttyS1_8 endless pulled stuck farm farm_real
  lava lava_lab)

# loopback_board_test_name(OUT BOARD KIND): the name of BOARD's test of KIND.
function(loopback_board_test_name out board kind)
  if(kind STREQUAL "board")
    set(name board_${board})
  elseif(kind STREQUAL "farm")
    set(name farm_${board})
  elseif(kind STREQUAL "farm_real")
    set(name farm_${board}_real)
  elseif(kind STREQUAL "lava")
    set(name lava_dispatcher_${board})
  elseif(kind STREQUAL "lava_lab")
    set(name lava_lab_${board})
  else()
    set(name board_${board}_${kind})
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# The boards, from the descriptors' one reader (tests/lib/board_fields.sh): LOOPBACK_BOARDS, and
# for each board NAME its kinds of test (board_kinds_NAME), its slow factor (board_slow_NAME), its
# kernel (board_kernel_NAME: debian or built), the sends its stuck port takes
# (board_stuck_sends_NAME), its tests' names (board_tests_NAME) and the fixtures they need
# (board_fixtures_NAME: the cache, the packages, and a kernel built here); and
# LOOPBACK_BOARD_TEST_FACTS, its tests' names as facts for run_facts.sh.
set(board_fields ${CMAKE_CURRENT_LIST_DIR}/board_fields.sh)
set(board_dir ${CMAKE_CURRENT_LIST_DIR}/../board/boards)
execute_process(COMMAND ${board_fields} OUTPUT_VARIABLE LOOPBACK_BOARDS
  RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
if(failed)
  message(FATAL_ERROR "tests/lib/board_fields.sh could not list the boards")
endif()
string(REPLACE "\n" ";" LOOPBACK_BOARDS "${LOOPBACK_BOARDS}")
# A descriptor added or removed configures the build again at its next build.
file(GLOB descriptors CONFIGURE_DEPENDS ${board_dir}/*.board)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${board_dir}/defaults)
set(LOOPBACK_BOARD_TEST_FACTS "")
foreach(board IN LISTS LOOPBACK_BOARDS)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${board_dir}/${board}.board)
  execute_process(COMMAND ${board_fields} ${board} kinds slow kernel stuck_sends
    OUTPUT_VARIABLE fields RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    message(FATAL_ERROR "tests/board/boards/${board}.board could not be read")
  endif()
  string(REPLACE "\n" ";" fields "${fields}")
  list(GET fields 0 kinds)
  list(GET fields 1 board_slow_${board})
  list(GET fields 2 board_kernel_${board})
  list(GET fields 3 board_stuck_sends_${board})
  separate_arguments(board_kinds_${board} UNIX_COMMAND "${kinds}")
  set(board_tests_${board} "")
  foreach(kind IN LISTS board_kinds_${board})
    if(NOT kind IN_LIST LOOPBACK_BOARD_KINDS)
      message(FATAL_ERROR "tests/board/boards/${board}.board: unknown kind of test ${kind}")
    endif()
    loopback_board_test_name(name ${board} ${kind})
    list(APPEND board_tests_${board} ${name})
  endforeach()
  set(board_fixtures_${board} board_cache packages)
  if(board_kernel_${board} STREQUAL "built")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${board_dir}/${board}.config)
    list(APPEND board_fixtures_${board} board_kernel_${board})
  endif()
  string(REPLACE ";" " " names "${board_tests_${board}}")
  string(APPEND LOOPBACK_BOARD_TEST_FACTS "LOOPBACK_BOARD_TESTS_${board}=${names}\n")
endforeach()
