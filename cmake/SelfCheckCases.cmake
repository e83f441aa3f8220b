# qelt_discover_selfcheck_cases(<target> <case table header>)
#
# Whenever <target>, its case table or the script below changes, runs `<target> -list .` and
# writes a ctest file with one test per listed case (`selfcheck.<Name>`, which runs
# `<target> -v -run ^<Name>$`), so that ctest and its JUnit output report each case on its own.
# The build fails when the listing is not exactly the names of the case table, in order.
set(_qelt_selfcheck_script ${CMAKE_CURRENT_LIST_DIR}/WriteSelfCheckTests.cmake)

function(qelt_discover_selfcheck_cases target case_table)
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake)
  add_custom_command(OUTPUT ${tests_file}
    COMMAND ${CMAKE_COMMAND}
      -D EXECUTABLE=$<TARGET_FILE:${target}>
      -D CASE_TABLE=${case_table}
      -D OUTPUT=${tests_file}
      -P ${_qelt_selfcheck_script}
    DEPENDS ${target} ${case_table} ${_qelt_selfcheck_script}
    COMMENT "Listing the check cases of ${target}"
    VERBATIM)
  add_custom_target(${target}_cases ALL DEPENDS ${tests_file})
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${tests_file})
endfunction()
