# Runs one morvel-host command line and checks its exit status and output.
#   cmake -DHOST=... [-DEMULATOR=...] -DARGS="a|b|c" -DEXPECT=ok|fail
#         -DMATCH=regex -P expect_cli.cmake
string(REPLACE "|" ";" args "${ARGS}")
execute_process(COMMAND ${EMULATOR} ${HOST} ${args}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
set(all "${out}${err}")
if(EXPECT STREQUAL "ok" AND NOT rc EQUAL 0)
  message(FATAL_ERROR "expected success, got exit ${rc}:\n${all}")
elseif(EXPECT STREQUAL "fail" AND rc EQUAL 0)
  message(FATAL_ERROR "expected a failure exit, got 0:\n${all}")
endif()
if(NOT all MATCHES "${MATCH}")
  message(FATAL_ERROR "output does not match '${MATCH}':\n${all}")
endif()
message(STATUS "exit ${rc}:\n${all}")
