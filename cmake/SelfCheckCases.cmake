# qelt_discover_selfcheck_cases(<target>)
#
# After every build of <target>, runs `<target> -list .` and writes a ctest file with one
# test per listed case (`selfcheck.<Name>`, which runs `<target> -v -run ^<Name>$`), so that
# ctest and its JUnit output report each case on its own.
set(_qelt_selfcheck_script ${CMAKE_CURRENT_LIST_DIR}/WriteSelfCheckTests.cmake)

function(qelt_discover_selfcheck_cases target)
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D EXECUTABLE=$<TARGET_FILE:${target}>
      -D OUTPUT=${tests_file}
      -P ${_qelt_selfcheck_script}
    COMMENT "Listing the check cases of ${target}"
    VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${tests_file})
endfunction()
