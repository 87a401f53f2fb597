# Debian packages, one per install component: `cpack -G DEB` in a build directory gives
#   libvrel1.1   the shared library (component runtime)
#   libvrel-dev  the header, the link, vrel.pc and the CMake package config (dev)
#   vrel-tools   the vrel tool and the local object server (tools)
#   vrel-mount   vrel-mount, the FUSE mount of a bucket (mount)
set(CPACK_PACKAGE_NAME libvrel)
set(CPACK_PACKAGE_VENDOR "libvrel developers")
set(CPACK_PACKAGE_CONTACT "libvrel developers <libvrel@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL runtime dev tools mount)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies of every binary are found by dpkg-shlibdeps. libvrel itself is
# not installed on the build machine: the tools' run of dpkg-shlibdeps finds it in the
# runtime component's staging tree next to its own, and the dependency on it is
# declared explicitly below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "../runtime/usr/${CMAKE_INSTALL_LIBDIR}")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(_vrel_runtime_package libvrel${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(_vrel_exact "${_vrel_runtime_package} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_vrel_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "libvrel: use one bucket of an OSS object store like a small file system (shared library)")
# With the shlibs file CPack also adds the postinst/postrm scripts that run ldconfig.

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvrel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${_vrel_exact}")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "libvrel: header, pkg-config file and CMake package config for building against libvrel")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vrel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${_vrel_exact}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "libvrel: the vrel command-line tool and vrel-oss-server, a local object server")

# A package of its own, so that the FUSE runtime is needed only where a bucket is mounted;
# fuse3 brings fusermount3, which unmounts (libfuse3 itself is found by dpkg-shlibdeps).
set(CPACK_DEBIAN_MOUNT_PACKAGE_NAME vrel-mount)
set(CPACK_DEBIAN_MOUNT_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_MOUNT_PACKAGE_DEPENDS "${_vrel_exact}, fuse3")
set(CPACK_COMPONENT_MOUNT_DESCRIPTION
  "libvrel: vrel-mount, a bucket of an OSS object store as a directory through FUSE 3")

include(CPack)
