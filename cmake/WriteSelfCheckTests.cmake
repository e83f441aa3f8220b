# Script mode: writes OUTPUT, a ctest file with one test per case that EXECUTABLE lists,
# after checking that the listing names exactly the cases of CASE_TABLE, in table order.
#
# Each test fails on a non-zero exit status, on a "--- FAIL" line (a failed case, even should
# the exit status say otherwise), on a run that selected no case, and after 60 seconds.

# The case table's names: the X(Name) entries of the QELT_ARENA_CASES list, that is of its
# #define line and the lines continued from it by a closing backslash.
file(READ ${CASE_TABLE} source)
string(REGEX MATCH "#define QELT_ARENA_CASES\\(X\\)([^\n]*\\\\\n)*[^\n]*" body "${source}")
string(REGEX MATCHALL "X\\([A-Za-z0-9_]+\\)" entries "${body}")
set(table "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^X\\((.*)\\)$" "\\1" name "${entry}")
  list(APPEND table ${name})
endforeach()
if(table STREQUAL "")
  message(FATAL_ERROR "no cases found in the case table ${CASE_TABLE}")
endif()

execute_process(
  COMMAND ${EXECUTABLE} -list .
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} -list . failed with status ${status}")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" names "${listing}")
if(NOT names STREQUAL table)
  set(missing ${table})
  list(REMOVE_ITEM missing ${names})
  set(unexpected ${names})
  list(REMOVE_ITEM unexpected ${table})
  list(LENGTH names listed)
  list(LENGTH table wanted)
  string(REPLACE ";" " " missing "${missing}")
  string(REPLACE ";" " " unexpected "${unexpected}")
  message(FATAL_ERROR
    "`${EXECUTABLE} -list .` does not list the case table ${CASE_TABLE}: "
    "want its ${wanted} names in table order, got ${listed}.\n"
    "  not listed: ${missing}\n"
    "  not in the table: ${unexpected}")
endif()

set(content "")
foreach(name IN LISTS names)
  string(APPEND content
    "add_test([=[selfcheck.${name}]=] [==[${EXECUTABLE}]==] -v -run [=[^${name}$]=])\n"
    "set_tests_properties([=[selfcheck.${name}]=] PROPERTIES TIMEOUT 60"
    " FAIL_REGULAR_EXPRESSION [=[--- FAIL;no case to run]=])\n")
endforeach()
file(WRITE ${OUTPUT} "${content}")
