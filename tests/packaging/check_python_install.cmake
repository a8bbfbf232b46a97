# Installs the Python package into a fresh virtual environment, as a user
# would (offline: Debian's setuptools, wheel and numpy from the system), then
# imports it from elsewhere and calls the kinetics: the installed package
# must carry and load the library and the C loop built here, and know its
# version.  Then the two installs that must fail, each with a message that
# says what to do: from a clone that was never built, and with a Python
# that lacks the wheel package (as a Python other than Debian's may).
#   cmake -DPYTHON=... -DSOURCE_DIR=... -DVERSION=... -DWORK=... -P check_python_install.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}\nfailed (${rc}):\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# what, the message it must print, then the command
function(refused what match)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${what}: the install succeeded:\n${out}${err}")
  endif()
  if(NOT "${out}${err}" MATCHES "${match}")
    message(FATAL_ERROR "${what}: no message matching '${match}':\n${out}${err}")
  endif()
endfunction()

run(${PYTHON} -m venv --system-site-packages "${WORK}/venv")
run("${WORK}/venv/bin/pip" install -q --no-build-isolation --no-index
  "${SOURCE_DIR}/python")
# Outside the checkout, with nothing pointing at the build tree.
file(WRITE "${WORK}/use.py" "import morvel
print(morvel.__version__)
print(morvel.find_library())
print(morvel.kinetics(900, 1, [0.01, 0.3, 0.01, 0.68], 0.01))
print(len(morvel.viscosity([900, 950], [0.25] * 4)), 'states')
print(len(morvel.reactor.run().outlet), 'output times')
maps = open('/proc/self/maps').read().splitlines()
print(sorted({line.split()[-1] for line in maps if 'libmorvel' in line}))
")
run(${CMAKE_COMMAND} -E env --unset=MORVEL_LIBRARY --unset=PYTHONPATH
  "${WORK}/venv/bin/python" "${WORK}/use.py")
message(STATUS "${out}")
if(NOT out MATCHES "^${VERSION}\n")
  message(FATAL_ERROR "the installed package's version is not ${VERSION}:\n${out}")
endif()
if(NOT out MATCHES "site-packages/morvel/libmorvel\\.so\n")
  message(FATAL_ERROR "the installed package does not find its own library:\n${out}")
endif()
if(NOT out MATCHES "2 states\n10 output times\n\\['[^']*site-packages/morvel/libmorvel\\.so', '[^']*site-packages/morvel/libmorvel_reactor\\.so', '[^']*site-packages/morvel/libmorvel_sweep\\.so'\\]")
  message(FATAL_ERROR "the installed package does not load its own library and loop:\n${out}")
endif()
if(NOT out MATCHES "4\\.22974796e-02.*-5\\.63766041e-02.*4\\.23082467e-02.*1\\.00000000e-20.*4\\.23082467e-02.*5\\.62734296e-02.*4\\.30681279e-05.*rc=0\\.0563164976796945")
  message(FATAL_ERROR "unexpected kinetics:\n${out}")
endif()

# A clone that was never built: the package and the project file alone.
file(MAKE_DIRECTORY "${WORK}/clone")
file(COPY "${SOURCE_DIR}/CMakeLists.txt" DESTINATION "${WORK}/clone")
file(COPY "${SOURCE_DIR}/python" DESTINATION "${WORK}/clone"
  PATTERN "__pycache__" EXCLUDE PATTERN "*.egg-info" EXCLUDE PATTERN "build" EXCLUDE)
refused("an unbuilt clone"
  "the morvel library is not built: no libmorvel\\.so or libmorvel_sweep\\.so or libmorvel_reactor\\.so in [^\n]*/clone/build/default.*cmake --preset default && cmake --build --preset default"
  "${WORK}/venv/bin/pip" install --no-build-isolation --no-index "${WORK}/clone/python")

# A Python without the wheel package: a venv of its own, pip and setuptools
# only.
run(${PYTHON} -m venv "${WORK}/bare")
refused("a Python without wheel"
  "building the morvel wheel needs the 'wheel' package in [^\n]*/bare/bin/python.*python3-wheel"
  "${WORK}/bare/bin/pip" install --no-build-isolation --no-index --no-deps "${SOURCE_DIR}/python")
