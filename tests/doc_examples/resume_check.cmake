# Runs docs/cpp.md's resume example (EXAMPLE, built with the library's assertions on) in a
# fresh folder WORK_DIR, as a user's runs would meet it: a first run (no files: it saves
# both), a second (it resumes from both), and a run after a crash between the two saves
# (grid.qelt without rng.qelt: it must say so and exit with 1, never read a generator that
# was not loaded).
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
function(run_example want_rc want_stderr)
  execute_process(COMMAND ${EXAMPLE} WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc
                  ERROR_VARIABLE err)
  if(NOT "${rc}" STREQUAL "${want_rc}")
    message(FATAL_ERROR "the example exited with '${rc}', not ${want_rc}; stderr: ${err}")
  endif()
  if(NOT "${err}" MATCHES "${want_stderr}")
    message(FATAL_ERROR "the example's stderr '${err}' does not match '${want_stderr}'")
  endif()
endfunction()
run_example(0 "^$")
foreach(name grid.qelt rng.qelt)
  if(NOT EXISTS ${WORK_DIR}/${name})
    message(FATAL_ERROR "the first run saved no ${name}")
  endif()
endforeach()
run_example(0 "^$")
file(REMOVE ${WORK_DIR}/rng.qelt)
run_example(1 "rng\\.qelt")
