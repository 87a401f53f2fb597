# Runs the Python tests with a server that cannot start and checks that the run is red:
# a non-zero exit, errors reported, and not one test skipped.
#   cmake -DPYTHON=... -DTESTS=DIR -DENVIRONMENT=VAR=VALUE;... -P expect-setup-failure.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ENVIRONMENT} VREL_OSS_SERVER=/nonexistent/vrel-oss-server
                        ${PYTHON} -m pytest -p no:cacheprovider -q -rs ${TESTS}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
if(rc EQUAL 0)
  message(FATAL_ERROR "pytest passed although its server could not start:\n${out}")
endif()
if(out MATCHES "skipped")
  message(FATAL_ERROR "pytest skipped tests instead of failing them:\n${out}")
endif()
if(NOT out MATCHES "[0-9]+ errors?")
  message(FATAL_ERROR "pytest did not report errors (exit ${rc}):\n${out}\n${err}")
endif()
