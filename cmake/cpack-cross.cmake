# Read by cpack in a cross build (CPACK_PROJECT_CONFIG_FILE): dpkg-shlibdeps then looks
# at the target's architecture and at the sysroot's package database, which maps the
# target's libraries to their Debian packages (scripts/arm64-sysroot.sh writes it).
set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
set(ENV{DPKG_ADMINDIR} "${CPACK_VREL_DPKG_ADMINDIR}")
