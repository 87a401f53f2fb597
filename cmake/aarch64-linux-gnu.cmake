# Cross-builds for 64-bit ARM Linux with Debian's aarch64-linux-gnu toolchain against the
# sysroot that scripts/arm64-sysroot.sh makes; programs run under qemu's user emulation.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DVREL_ARM64_SYSROOT=DIR ...
# (the sysroot defaults to $VREL_ARM64_SYSROOT, then build/arm64-sysroot in the source tree).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

if(NOT VREL_ARM64_SYSROOT)
  if(DEFINED ENV{VREL_ARM64_SYSROOT})
    set(VREL_ARM64_SYSROOT "$ENV{VREL_ARM64_SYSROOT}")
  else()
    set(VREL_ARM64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/arm64-sysroot")
  endif()
endif()
get_filename_component(VREL_ARM64_SYSROOT "${VREL_ARM64_SYSROOT}" ABSOLUTE)
set(VREL_ARM64_SYSROOT "${VREL_ARM64_SYSROOT}" CACHE PATH "The arm64 sysroot (scripts/arm64-sysroot.sh)")
# try_compile projects see the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VREL_ARM64_SYSROOT)

# Without a sysroot the cross compiler would read the host's /usr/include.
set(CMAKE_SYSROOT "${VREL_ARM64_SYSROOT}")
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the sysroot's .pc files and prefixes their paths with it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VREL_ARM64_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${VREL_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${VREL_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Every test program, and each program a test starts, runs under this (the machine has no
# binfmt registration for arm64). -cpu max offers every optional instruction, PMULL too.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -cpu max -L "${VREL_ARM64_SYSROOT}")
