# Script mode: writes OUTPUT, a ctest file with one test per case that EXECUTABLE lists.
execute_process(
  COMMAND ${EXECUTABLE} -list .
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} -list . failed with status ${status}")
endif()
string(REPLACE "\n" ";" names "${listing}")
set(content "")
foreach(name IN LISTS names)
  if(name STREQUAL "")
    continue()
  endif()
  string(APPEND content
    "add_test([=[selfcheck.${name}]=] [==[${EXECUTABLE}]==] -v -run [=[^${name}$]=])\n"
    # A run that selects no case must not pass for the case.
    "set_tests_properties([=[selfcheck.${name}]=] PROPERTIES FAIL_REGULAR_EXPRESSION [=[no cases to run]=])\n")
endforeach()
file(WRITE ${OUTPUT} "${content}")
