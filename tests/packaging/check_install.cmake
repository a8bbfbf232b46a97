# Installs the build tree into a scratch prefix, then builds and runs a
# consumer that finds it with find_package(morvel).
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK=... [-DHOST=1] -P check_install.cmake
file(REMOVE_RECURSE ${WORK})
function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()
step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK}/prefix)
foreach(f include/morvel.h lib/cmake/morvel/morvelConfig.cmake)
  if(NOT EXISTS ${WORK}/prefix/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
step(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/packaging/consumer -B ${WORK}/consumer
  -DCMAKE_PREFIX_PATH=${WORK}/prefix)
step(${CMAKE_COMMAND} --build ${WORK}/consumer)
step(${WORK}/consumer/consumer)
if(NOT out MATCHES "^162.33902 0.12552 -162.2135\n")
  message(FATAL_ERROR "consumer printed '${out}'")
endif()
# The installed host finds the installed library by itself.
if(HOST)
  step(${WORK}/prefix/bin/morvel-host call MORVEL_PUAVMOLW --y 0,0,0,1)
  if(NOT out MATCHES "M += 28\\.013")
    message(FATAL_ERROR "installed morvel-host printed '${out}'")
  endif()
endif()
message(STATUS "installed and consumed")
