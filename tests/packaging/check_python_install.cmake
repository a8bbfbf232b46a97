# Installs the Python package into a fresh virtual environment, as a user
# would (offline: Debian's setuptools and numpy from the system), then
# imports it from elsewhere and calls the kinetics: the installed package
# must carry and load the library built here.
#   cmake -DPYTHON=... -DSOURCE_DIR=... -DWORK=... -P check_python_install.cmake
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

run(${PYTHON} -m venv --system-site-packages "${WORK}/venv")
run("${WORK}/venv/bin/pip" install -q --no-build-isolation --no-index
  "${SOURCE_DIR}/python")
# Outside the checkout, with nothing pointing at the build tree.
file(WRITE "${WORK}/use.py" "import morvel
print(morvel.find_library())
print(morvel.kinetics(900, 1, [0.01, 0.3, 0.01, 0.68], 0.01))
")
run(${CMAKE_COMMAND} -E env --unset=MORVEL_LIBRARY --unset=PYTHONPATH
  "${WORK}/venv/bin/python" "${WORK}/use.py")
message(STATUS "${out}")
if(NOT out MATCHES "site-packages/morvel/libmorvel\\.so")
  message(FATAL_ERROR "the installed package does not load its own library:\n${out}")
endif()
if(NOT out MATCHES "4\\.22974796e-02.*-5\\.63766041e-02.*4\\.23082467e-02.*1\\.00000000e-20.*4\\.23082467e-02.*5\\.62734296e-02.*4\\.30681279e-05.*rc=0\\.0563164976796945")
  message(FATAL_ERROR "unexpected kinetics:\n${out}")
endif()
