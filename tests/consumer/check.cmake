# Script mode: configures, builds and runs the consumer project against SOURCE_DIR in BINARY_DIR.
foreach(step
    "${CMAKE_COMMAND};-S;${SOURCE_DIR}/tests/consumer;-B;${BINARY_DIR};-G;Ninja;-DQELT_SOURCE_DIR=${SOURCE_DIR};-DCMAKE_CXX_COMPILER=${CXX}"
    "${CMAKE_COMMAND};--build;${BINARY_DIR}"
    "${BINARY_DIR}/consumer")
  execute_process(COMMAND ${step} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${step}")
  endif()
endforeach()
