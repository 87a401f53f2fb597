# Installs the header, the library with its links, vrel.pc and a CMake package config.
include(CMakePackageConfigHelpers)

install(TARGETS vrel EXPORT vrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/vrel.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# vrel.pc finds the prefix from its own place, so the tree is right wherever it ends up
# (cmake --install --prefix, DESTDIR, the packages' /usr), not only at the configured prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _vrel_pc_up "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" _vrel_pc_up "${_vrel_pc_up}")
  set(VREL_PC_PREFIX "\${pcfiledir}/${_vrel_pc_up}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vrel.pc.in ${PROJECT_BINARY_DIR}/vrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vrel.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(EXPORT vrelTargets NAMESPACE vrel:: FILE vrelTargets.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vrel COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vrelConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vrel)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vrelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vrelConfig.cmake ${PROJECT_BINARY_DIR}/vrelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vrel COMPONENT dev)
