# The man page's reading table, made from the README's, which is its one source: sets
# LOOPBACK_READING_TABLE to one man page entry (.TP) a row, the report as its tag, then what it
# most likely means and what to check next, with `code` in bold and NODE the build's node; and
# from the README's commands, for NODE, LOOPBACK_HOLDER_CHECK (who holds the port) and
# LOOPBACK_SAVE_RESTORE (the port's settings saved before a run and restored after it).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
# The cells hold semicolons, which CMake lists would split on.
string(REPLACE ";" "@semicolon@" readme "${readme}")
string(FIND "${readme}" "| report | most likely | check next |" start)
if(start EQUAL -1)
  message(FATAL_ERROR "README.md has no reading table (| report | most likely | check next |)")
endif()
string(SUBSTRING "${readme}" ${start} -1 table)
string(FIND "${table}" "\n\n" end)
string(SUBSTRING "${table}" 0 ${end} table)
string(REPLACE "\n" ";" rows "${table}")
list(REMOVE_AT rows 0 1) # the header and its rule

# man_text(VARIABLE TEXT): TEXT as roff.
function(man_text variable text)
  string(REPLACE " -" " \\-" text "${text}")
  string(REPLACE "`-" "`\\-" text "${text}")
  string(REGEX REPLACE "`([^`]*)`" "\\\\fB\\1\\\\fR" text "${text}")
  string(REPLACE "NODE" "${LOOPBACK_DEVICE}" text "${text}")
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

# capitalised(VARIABLE TEXT): TEXT with its first letter in upper case.
function(capitalised variable text)
  string(SUBSTRING "${text}" 0 1 first)
  string(SUBSTRING "${text}" 1 -1 rest)
  string(TOUPPER "${first}" first)
  set(${variable} "${first}${rest}" PARENT_SCOPE)
endfunction()

set(LOOPBACK_READING_TABLE "")
foreach(row IN LISTS rows)
  if(NOT row MATCHES "^\\| (.*) \\| (.*) \\| (.*) \\|$")
    message(FATAL_ERROR "README.md's reading table: a row without three cells: ${row}")
  endif()
  set(check "${CMAKE_MATCH_3}")
  set(likely "${CMAKE_MATCH_2}")
  man_text(report "${CMAKE_MATCH_1}")
  man_text(likely "${likely}")
  man_text(check "${check}")
  capitalised(report "${report}")
  capitalised(likely "${likely}")
  string(APPEND LOOPBACK_READING_TABLE ".TP\n${report}\n${likely}.\n.br\nCheck next: ${check}.\n")
endforeach()
string(REPLACE "@semicolon@" ";" LOOPBACK_READING_TABLE "${LOOPBACK_READING_TABLE}")

# readme_command(VARIABLE MARKER): the code line after the README's line that starts with
# "<!-- MARKER", for NODE, as roff.
function(readme_command variable marker)
  string(FIND "${readme}" "<!-- ${marker}" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "README.md has no line that starts with <!-- ${marker}")
  endif()
  string(SUBSTRING "${readme}" ${start} -1 command)
  string(REGEX MATCH "\n    ([^\n]*)" command "${command}")
  string(REPLACE "NODE" "${LOOPBACK_DEVICE}" command "${CMAKE_MATCH_1}")
  string(REPLACE "\\" "\\e" command "${command}")
  string(REPLACE "-" "\\-" command "${command}")
  string(REPLACE "@semicolon@" ";" command "${command}")
  set(${variable} "${command}" PARENT_SCOPE)
endfunction()
readme_command(LOOPBACK_HOLDER_CHECK "The holder check")
readme_command(LOOPBACK_SAVE_RESTORE "The save-and-restore line")
