# Installs the header, the library with its links, vrel.pc and a CMake package config,
# and makes the build tree usable the same way (find_package with CMAKE_PREFIX_PATH set
# to the build tree, or PKG_CONFIG_PATH to it). With the tools: their manual pages,
# compressed, and the bash completion. Every package gets its copyright and changelog.
include(CMakePackageConfigHelpers)
find_program(VREL_GZIP gzip REQUIRED)

# The version macros of the public header are the project's version.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/vrel.h _vrel_version_lines REGEX "^#define VREL_VERSION_(MAJOR|MINOR|PATCH) ")
string(REGEX REPLACE ".*MAJOR ([0-9]+).*MINOR ([0-9]+).*PATCH ([0-9]+).*" "\\1.\\2.\\3" _vrel_header_version
       "${_vrel_version_lines}")
if(NOT _vrel_header_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "include/vrel.h says version ${_vrel_header_version}, the project ${PROJECT_VERSION}")
endif()

install(TARGETS vrel EXPORT vrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/vrel.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# The installed vrel.pc names the prefix it is installed into (cmake --install --prefix
# included; DESTDIR and the packages stage below it), written at install time, so that
# pkg-config prints plain paths (-I/opt/vrel/include; nothing for /usr/include).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(_vrel_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  set(_vrel_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
set(VREL_PC_PREFIX "@VREL_PC_INSTALL_PREFIX@")
set(VREL_PC_LIBDIR "${_vrel_pc_libdir}")
set(VREL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vrel.pc.in ${PROJECT_BINARY_DIR}/install/vrel.pc.in @ONLY)
install(CODE "set(VREL_PC_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/install/vrel.pc.in\" \"${PROJECT_BINARY_DIR}/install/vrel.pc\" @ONLY)"
  COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/install/vrel.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The build tree's vrel.pc points at the library where it was built and at the source
# tree's header.
set(VREL_PC_PREFIX "${PROJECT_BINARY_DIR}")
set(VREL_PC_LIBDIR "$<TARGET_FILE_DIR:vrel>")
set(VREL_PC_INCLUDEDIR "${PROJECT_SOURCE_DIR}/include")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vrel.pc.in ${PROJECT_BINARY_DIR}/vrel.pc.build @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/vrel.pc INPUT ${PROJECT_BINARY_DIR}/vrel.pc.build)

install(EXPORT vrelTargets NAMESPACE vrel:: FILE vrelTargets.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vrel COMPONENT dev)
# The same config serves both trees: it only includes the targets file beside it, which
# the build tree gets from export().
export(EXPORT vrelTargets NAMESPACE vrel:: FILE ${PROJECT_BINARY_DIR}/vrelTargets.cmake)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vrelConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vrel)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vrelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vrelConfig.cmake ${PROJECT_BINARY_DIR}/vrelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vrel COMPONENT dev)

# Compressed copies of text files, as Debian installs manual pages and changelogs
# (gzip -n: no name or time stamp, so the bytes depend on the text only).
function(vrel_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${VREL_GZIP} -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endfunction()

set(_vrel_gz ${PROJECT_BINARY_DIR}/gz)
vrel_gzip(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.Debian ${_vrel_gz}/changelog.Debian.gz)
set(_vrel_gz_files ${_vrel_gz}/changelog.Debian.gz)
if(VREL_BUILD_TOOLS)
  foreach(page vrel.1 vrel-oss-server.1 vrel-mount.1)
    vrel_gzip(${PROJECT_SOURCE_DIR}/docs/${page} ${_vrel_gz}/${page}.gz)
    list(APPEND _vrel_gz_files ${_vrel_gz}/${page}.gz)
  endforeach()
  install(FILES ${_vrel_gz}/vrel.1.gz ${_vrel_gz}/vrel-oss-server.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  # One file completes all three programs; bash-completion loads a program's file by its
  # name, so the other two names are links to it.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/vrel.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME vrel COMPONENT tools)
  install(CODE "file(CREATE_LINK vrel
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions/vrel-oss-server\"
      SYMBOLIC)" COMPONENT tools)
  install(FILES ${_vrel_gz}/vrel-mount.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT mount)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/vrel.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME vrel-mount COMPONENT mount)
endif()
file(MAKE_DIRECTORY ${_vrel_gz})
add_custom_target(vrel_compressed_docs ALL DEPENDS ${_vrel_gz_files})

# /usr/share/doc/PACKAGE/ of each package (component) holds its copyright and changelog.
set(VREL_RUNTIME_PACKAGE libvrel${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(_vrel_doc_components runtime ${VREL_RUNTIME_PACKAGE} dev libvrel-dev)
if(VREL_BUILD_TOOLS)
  list(APPEND _vrel_doc_components tools vrel-tools mount vrel-mount)
endif()
if(VREL_BUILD_PYTHON)
  list(APPEND _vrel_doc_components python python3-vrel)
endif()
while(_vrel_doc_components)
  list(POP_FRONT _vrel_doc_components component package)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${_vrel_gz}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endwhile()
