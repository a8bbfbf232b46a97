# morvel-host reactor --print-case, read back with --case, prints the same.
#   cmake -DHOST=... -DWORK=... -P case_round_trip.cmake
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${HOST} reactor --print-case
  OUTPUT_FILE ${WORK}/case.toml RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "--print-case exited ${rc}")
endif()
execute_process(COMMAND ${HOST} reactor --case ${WORK}/case.toml --print-case
  OUTPUT_VARIABLE again RESULT_VARIABLE rc ERROR_VARIABLE err)
file(READ ${WORK}/case.toml first)
if(NOT rc EQUAL 0 OR NOT again STREQUAL first)
  message(FATAL_ERROR "the case did not round-trip (exit ${rc}) ${err}:\n${first}\n---\n${again}")
endif()
message(STATUS "round-tripped:\n${first}")
