# Installs the build tree into a scratch prefix, then builds the C consumer against that
# tree twice, through pkg-config and through find_package(vrel), and runs both.
# In a cross build the consumers are compiled with the same toolchain and sysroot and run
# under the emulator (LAUNCHER).
#   cmake -DBUILD_DIR= -DWORK_DIR= -DSOURCE_DIR=consumer -DLIBDIR=lib -DCC= -DPKG_CONFIG=
#         -DREADELF= [-DEXTRA_FLAGS=...] [-DTOOLCHAIN= -DSYSROOT= -DLAUNCHER=emulator;args]
#         -P run-consumer.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${ARGN}\n${out}${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run("install" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(f include/vrel.h ${LIBDIR}/libvrel.so ${LIBDIR}/pkgconfig/vrel.pc ${LIBDIR}/cmake/vrel/vrelConfig.cmake)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "install left out ${f}")
  endif()
endforeach()

# Nothing may come from the system or the build tree: only the scratch prefix.
set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/${LIBDIR}/pkgconfig")
set(ENV{LD_LIBRARY_PATH} "${prefix}/${LIBDIR}")
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
set(cross_configure "")
if(SYSROOT)
  list(APPEND extra "--sysroot=${SYSROOT}")
  # The prefix lies outside the sysroot: name it a root of its own for find_package.
  set(cross_configure "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" "-DVREL_ARM64_SYSROOT=${SYSROOT}"
      "-DCMAKE_FIND_ROOT_PATH=${prefix}")
endif()

run("pkg-config" ${PKG_CONFIG} --cflags --libs vrel)
separate_arguments(pc_flags UNIX_COMMAND "${last_output}")
# The flags must lead into the installed tree, wherever that is.
get_filename_component(want_inc "${prefix}/include" REALPATH)
get_filename_component(want_lib "${prefix}/${LIBDIR}" REALPATH)
set(seen_inc OFF)
set(seen_lib OFF)
foreach(flag IN LISTS pc_flags)
  if(flag MATCHES "^-([IL])(.+)$")
    get_filename_component(dir "${CMAKE_MATCH_2}" REALPATH)
    if(CMAKE_MATCH_1 STREQUAL "I" AND dir STREQUAL want_inc)
      set(seen_inc ON)
    elseif(CMAKE_MATCH_1 STREQUAL "L" AND dir STREQUAL want_lib)
      set(seen_lib ON)
    endif()
  endif()
endforeach()
if(NOT seen_inc OR NOT seen_lib)
  message(FATAL_ERROR "vrel.pc does not point into the installed tree ${prefix}: ${last_output}")
endif()
run("build through pkg-config" ${CC} ${extra} -o "${WORK_DIR}/consumer-pc" "${SOURCE_DIR}/consumer.c" ${pc_flags})
run("run the pkg-config consumer" ${LAUNCHER} "${WORK_DIR}/consumer-pc")

run("configure through find_package" ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/cmake-build"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}"
    -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF ${cross_configure})
run("build through find_package" ${CMAKE_COMMAND} --build "${WORK_DIR}/cmake-build")
run("run the find_package consumer" ${LAUNCHER} "${WORK_DIR}/cmake-build/consumer")

# Both consumers must have loaded the installed library: their own dynamic loader lists
# what it loads (as ldd does, but also for a program of another architecture).
run("readelf" ${READELF} -l "${WORK_DIR}/consumer-pc")
if(NOT last_output MATCHES "program interpreter: ([^]\n]+)]")
  message(FATAL_ERROR "the consumer names no program interpreter:\n${last_output}")
endif()
run("list the loaded libraries" ${LAUNCHER} "${SYSROOT}${CMAKE_MATCH_1}" --list "${WORK_DIR}/consumer-pc")
if(NOT "${last_output}" MATCHES "libvrel\\.so\\.1\\.1 => ${prefix}/${LIBDIR}/libvrel\\.so\\.1\\.1")
  message(FATAL_ERROR "the consumer does not load the installed libvrel:\n${last_output}")
endif()
message(STATUS "consumers built through pkg-config and find_package(vrel) ran against ${prefix}")
