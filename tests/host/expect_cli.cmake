# Runs one morvel-host command line and checks its exit status and output.
#   cmake -DHOST=... [-DEMULATOR=...] -DARGS="a|b|c" -DEXPECT=ok|fail|CODE
#         -DMATCH=regex [-DREJECT=regex] [-DCOPY=file -DCOPY_TO=dir]
#         -P expect_cli.cmake
# REJECT must not match the output; COPY is copied into a fresh COPY_TO
# first (a second library of the same file, for compare).
if(COPY)
  file(REMOVE_RECURSE ${COPY_TO})
  file(COPY ${COPY} DESTINATION ${COPY_TO})
endif()
string(REPLACE "|" ";" args "${ARGS}")
execute_process(COMMAND ${EMULATOR} ${HOST} ${args}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
set(all "${out}${err}")
if(EXPECT STREQUAL "ok" AND NOT rc EQUAL 0)
  message(FATAL_ERROR "expected success, got exit ${rc}:\n${all}")
elseif(EXPECT STREQUAL "fail" AND rc EQUAL 0)
  message(FATAL_ERROR "expected a failure exit, got 0:\n${all}")
elseif(EXPECT MATCHES "^[0-9]+$" AND NOT rc STREQUAL EXPECT)
  message(FATAL_ERROR "expected exit ${EXPECT}, got ${rc}:\n${all}")
endif()
if(NOT all MATCHES "${MATCH}")
  message(FATAL_ERROR "output does not match '${MATCH}':\n${all}")
endif()
if(REJECT AND all MATCHES "${REJECT}")
  message(FATAL_ERROR "output matches '${REJECT}':\n${all}")
endif()
message(STATUS "exit ${rc}:\n${all}")
