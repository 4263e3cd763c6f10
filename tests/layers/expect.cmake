# Runs the layer check on a tree: EXPECT "pass", or a text its failure must show.
#   cmake -DCHECKER=<check_layers.cmake> -DROOT=<tree> -DEXPECT=<pass or text> -P expect.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${ROOT} -P ${CHECKER}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(EXPECT STREQUAL "pass")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the layer check refused ${ROOT}:\n${output}")
  endif()
  return()
endif()
if(status EQUAL 0)
  message(FATAL_ERROR "the layer check passed ${ROOT}; expected a failure showing: ${EXPECT}")
endif()
string(FIND "${output}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the layer check failed on ${ROOT} without showing: ${EXPECT}\n${output}")
endif()
