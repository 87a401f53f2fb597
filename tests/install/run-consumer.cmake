# Builds the C consumer against libvrel by every route a program has, and runs it: an
# installed tree (scratch prefix) and the build tree itself, each through pkg-config and
# through find_package(vrel). Each route must find the header and library of its own
# tree, and the program must load that tree's library. In a cross build the consumers
# are compiled with the same toolchain and sysroot and run under the emulator (LAUNCHER).
#   cmake -DBUILD_DIR= -DSOURCE_ROOT= -DWORK_DIR= -DSOURCE_DIR=consumer -DLIBDIR=lib -DCC= -DPKG_CONFIG=
#         -DLIB_DIR_BUILT= -DREADELF= [-DEXTRA_FLAGS=...] [-DTOOLCHAIN= -DSYSROOT= -DLAUNCHER=emulator;args]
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
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
set(cross_configure "")
if(SYSROOT)
  list(APPEND extra "--sysroot=${SYSROOT}")
  # The trees lie outside the sysroot: each route names its own a root for find_package.
  set(cross_configure "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" "-DVREL_ARM64_SYSROOT=${SYSROOT}")
endif()

# route  tree-root  include-dir  library-dir
set(routes
  "installed-pkg-config|${prefix}|${prefix}/include|${prefix}/${LIBDIR}"
  "installed-find_package|${prefix}|${prefix}/include|${prefix}/${LIBDIR}"
  "build-tree-pkg-config|${BUILD_DIR}|${SOURCE_ROOT}/include|${LIB_DIR_BUILT}"
  "build-tree-find_package|${BUILD_DIR}|${SOURCE_ROOT}/include|${LIB_DIR_BUILT}")
foreach(row IN LISTS routes)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 route)
  list(GET row 1 root)
  list(GET row 2 want_inc)
  list(GET row 3 want_lib)
  get_filename_component(want_inc "${want_inc}" REALPATH)
  get_filename_component(want_lib "${want_lib}" REALPATH)
  set(program "${WORK_DIR}/${route}/consumer")
  set(route_root "")
  if(SYSROOT)
    set(route_root "-DCMAKE_FIND_ROOT_PATH=${root}")
  endif()
  file(MAKE_DIRECTORY "${WORK_DIR}/${route}")
  # Nothing may come from the system or another tree.
  set(ENV{LD_LIBRARY_PATH} "${want_lib}")
  if(route MATCHES "pkg-config$")
    if(route MATCHES "^installed")
      set(pcdir "${root}/${LIBDIR}/pkgconfig")
    else()
      set(pcdir "${root}")
    endif()
    set(ENV{PKG_CONFIG_PATH} "${pcdir}")
    set(ENV{PKG_CONFIG_LIBDIR} "${pcdir}")
    run("${route}: pkg-config" ${PKG_CONFIG} --cflags --libs vrel)
    separate_arguments(pc_flags UNIX_COMMAND "${last_output}")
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
      message(FATAL_ERROR "${route}: vrel.pc does not point at ${want_inc} and ${want_lib}: ${last_output}")
    endif()
    run("${route}: build" ${CC} ${extra} -o "${program}" "${SOURCE_DIR}/consumer.c" ${pc_flags})
  else()
    run("${route}: configure" ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/${route}/build"
        "-DCMAKE_PREFIX_PATH=${root}" "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}"
        -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF ${cross_configure} ${route_root})
    run("${route}: build" ${CMAKE_COMMAND} --build "${WORK_DIR}/${route}/build")
    file(COPY_FILE "${WORK_DIR}/${route}/build/consumer" "${program}")
  endif()
  run("${route}: run" ${LAUNCHER} "${program}")
  # The program's own dynamic loader lists what it loads (as ldd does, but also for a
  # program of another architecture).
  run("${route}: readelf" ${READELF} -l "${program}")
  if(NOT last_output MATCHES "program interpreter: ([^]\n]+)]")
    message(FATAL_ERROR "${route}: the consumer names no program interpreter:\n${last_output}")
  endif()
  run("${route}: list the loaded libraries" ${LAUNCHER} "${SYSROOT}${CMAKE_MATCH_1}" --list "${program}")
  if(NOT "${last_output}" MATCHES "libvrel\\.so\\.1\\.1 => ([^ ]+)/libvrel\\.so\\.1\\.1")
    message(FATAL_ERROR "${route}: the consumer does not load libvrel:\n${last_output}")
  endif()
  get_filename_component(loaded "${CMAKE_MATCH_1}" REALPATH)
  if(NOT loaded STREQUAL want_lib)
    message(FATAL_ERROR "${route}: the consumer loads libvrel from ${loaded}, not ${want_lib}")
  endif()
  message(STATUS "${route}: built and ran against ${want_lib}")
endforeach()
