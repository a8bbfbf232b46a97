# morvel-host carries its C++ runtime (libstdc++, libgcc) inside, as the
# Windows build does: at each start the loader then maps and relocates only
# the C runtime, and NLopt, the optimiser's library, which the tarball
# carries beside libmorvel.so and the .deb depends on.  Fails on any other
# shared library the program needs.
#   cmake -DHOST=morvel-host -DREADELF=readelf -P check_host_needed.cmake
execute_process(COMMAND ${READELF} -d ${HOST} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${HOST} failed: ${err}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" needed "${needed}")
set(beyond "")
foreach(lib IN LISTS needed)
  if(NOT lib MATCHES "^(libc\\.so\\.6|libm\\.so\\.6|ld-linux-x86-64\\.so\\.2|libnlopt\\.so\\.0)$")
    list(APPEND beyond "${lib}")
  endif()
endforeach()
if(beyond)
  string(REPLACE ";" ", " beyond "${beyond}")
  message(FATAL_ERROR "morvel-host needs ${beyond}, beyond the C runtime")
endif()
list(FIND needed libc.so.6 at)
if(at LESS 0)
  message(FATAL_ERROR "morvel-host lists no libc.so.6 among [${needed}]: not the table expected")
endif()
