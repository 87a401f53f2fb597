# Debian packages, one per install component: `cpack -G DEB` in a build directory gives
#   libvrel1.1   the shared library (component runtime)
#   libvrel-dev  the header, the link, vrel.pc and the CMake package config (dev)
#   vrel-tools   the vrel tool and the local object server, their manual pages and the
#                bash completion (tools)
#   vrel-mount   vrel-mount, the FUSE mount of a bucket, and its manual page (mount)
#   python3-vrel the Python package vrel and its fsspec protocol, Architecture all (python)
# Each carries /usr/share/doc/PACKAGE/copyright and changelog.Debian.gz (install.cmake).
set(CPACK_PACKAGE_NAME libvrel)
set(CPACK_PACKAGE_VENDOR "libvrel developers")
set(CPACK_PACKAGE_CONTACT "libvrel developers <libvrel-developers@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL runtime dev)
if(VREL_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools mount)
endif()
if(VREL_BUILD_PYTHON)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
# A Debian revision makes the packages non-native, whose changelog is changelog.Debian.gz.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_STRIP_FILES ON)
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

# A cross build packages for its target. dpkg-shlibdeps finds the target's libraries in
# the sysroot and their packages in the sysroot's package database.
if(CMAKE_CROSSCOMPILING)
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}" "${CMAKE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  set(CPACK_VREL_DPKG_ADMINDIR "${CMAKE_SYSROOT}/var/lib/dpkg")
  set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/cpack-cross.cmake")
endif()

set(_vrel_exact "${VREL_RUNTIME_PACKAGE} (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${VREL_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# Package descriptions: CPack puts the summary above as the synopsis line; this is the
# extended text (lines under 80 columns).
set(_vrel_about "libvrel lets a program use one bucket of an OSS object store like a small
file system: files written in memory and stored whole, compressed with LZ4 or
Zstandard, ranged reads, directories, listing, deletion and copies.")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${_vrel_about}
This package holds the shared library.")
# The ldconfig trigger runs ldconfig once per dpkg run. With the shlibs file CPack also
# adds postinst/postrm scripts that run it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvrel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${_vrel_exact}")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEV_DESCRIPTION "${_vrel_about}
This package holds the header, the pkg-config file and the CMake package
configuration for building against libvrel.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vrel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${_vrel_exact}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "${_vrel_about}
This package holds vrel, a command-line tool over libvrel, and
vrel-oss-server, a local object server for tests and development.")

# A package of its own, so that the FUSE runtime is needed only where a bucket is mounted;
# fuse3 brings fusermount3, which unmounts (libfuse3 itself is found by dpkg-shlibdeps).
set(CPACK_DEBIAN_MOUNT_PACKAGE_NAME vrel-mount)
set(CPACK_DEBIAN_MOUNT_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_MOUNT_PACKAGE_DEPENDS "${_vrel_exact}, fuse3")
set(CPACK_COMPONENT_MOUNT_DESCRIPTION "${_vrel_about}
This package holds vrel-mount, which mounts a bucket as a directory through
FUSE 3, so that every program can read and write the files libvrel stores.")

# Pure Python over the installed library through ctypes: one package for every
# architecture, needing the library (of this version or later: the package calls the
# header's additions) and Python; fsspec only for vrel:// URLs, hence recommended.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vrel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${VREL_RUNTIME_PACKAGE} (>= ${PROJECT_VERSION}), python3:any")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-fsspec")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "${_vrel_about}
This package holds the Python module vrel, which reads and writes the same
files as C programs do, and the vrel:// protocol for fsspec and pandas.")

include(CPack)
