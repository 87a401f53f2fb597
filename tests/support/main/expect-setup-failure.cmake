# Runs a test program with a server path that cannot start and checks that the run is
# red: a non-zero exit, failed tests, and not one test reported as skipped.
#   cmake -DPROGRAM=... [-DLAUNCHER=emulator;args] -P expect-setup-failure.cmake
set(ENV{VREL_OSS_SERVER} /nonexistent/vrel-oss-server)
execute_process(COMMAND ${LAUNCHER} ${PROGRAM} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
if(rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} passed although its server could not start:\n${out}")
endif()
if(out MATCHES "\\[  SKIPPED \\]")
  message(FATAL_ERROR "${PROGRAM} skipped tests instead of failing them:\n${out}")
endif()
if(NOT out MATCHES "\\[  FAILED  \\]")
  message(FATAL_ERROR "${PROGRAM} did not report failed tests (exit ${rc}):\n${out}\n${err}")
endif()
