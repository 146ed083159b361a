# Example toolchain file for a camera vendor's SDK: a cross compiler under a
# prefix, and a sysroot with the SDK's C library (uClibc-ng, musl or glibc)
# and C++ library. Copy it, set the three values below, and configure with
#
#   cmake -S . -B build-cam -DCMAKE_TOOLCHAIN_FILE=/path/to/this.cmake \
#         -DCMAKE_INSTALL_PREFIX=/usr [-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF]
#
# (docs/firmware.md, "A vendor toolchain"). The values may also be given on
# the command line: -DKORVO_SDK=/opt/sdk -DKORVO_SDK_PREFIX=arm-xyz-linux-uclibcgnueabi-
set(KORVO_SDK /opt/vendor-sdk CACHE PATH "The SDK's top directory")
set(KORVO_SDK_PREFIX arm-vendor-linux-uclibcgnueabi- CACHE STRING "The compiler's prefix (TRIPLE-)")
set(KORVO_SDK_SYSROOT ${KORVO_SDK}/sysroot CACHE PATH "The SDK's sysroot")

# The checks' test projects (try_compile) read this file again without this
# build's cache: they take the three values this reading leaves in the
# process's environment.
get_property(korvo_in_check GLOBAL PROPERTY IN_TRY_COMPILE)
if(korvo_in_check)
  set(KORVO_SDK $ENV{KORVO_SDK_IN_USE})
  set(KORVO_SDK_PREFIX $ENV{KORVO_SDK_PREFIX_IN_USE})
  set(KORVO_SDK_SYSROOT $ENV{KORVO_SDK_SYSROOT_IN_USE})
else()
  set(ENV{KORVO_SDK_IN_USE} ${KORVO_SDK})
  set(ENV{KORVO_SDK_PREFIX_IN_USE} ${KORVO_SDK_PREFIX})
  set(ENV{KORVO_SDK_SYSROOT_IN_USE} ${KORVO_SDK_SYSROOT})
endif()

set(CMAKE_SYSTEM_NAME Linux)
# The processor family, as this project's own toolchain files write it: arm
# (any 32-bit ARM), aarch64, mips (big-endian MIPS) or mipsel (little-endian).
# The build itself does not read it (the compiler decides the code); CMake
# only records it.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER ${KORVO_SDK}/bin/${KORVO_SDK_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${KORVO_SDK}/bin/${KORVO_SDK_PREFIX}g++)
set(CMAKE_SYSROOT ${KORVO_SDK_SYSROOT})

# Checked once, at the configure itself (not in its test projects), so that a
# wrong value stops the configure instead of the build.
if(NOT korvo_in_check)
  # A build folder keeps the compiler it was first configured with: another SDK
  # needs a fresh one.
  if(DEFINED KORVO_SDK_CONFIGURED AND
     NOT KORVO_SDK_CONFIGURED STREQUAL "${KORVO_SDK}/bin/${KORVO_SDK_PREFIX}")
    message(FATAL_ERROR "This build folder was configured for ${KORVO_SDK_CONFIGURED}; CMake "
                        "keeps a folder's first compiler. For another SDK or prefix, configure a "
                        "new build folder (or add --fresh).")
  endif()
  # The compiler, the SDK's binutils (without them CMake quietly takes the
  # build machine's, whose strip then fails on the target's binary) and a
  # sysroot with headers and a C library.
  foreach(tool gcc g++ ar ranlib strip nm objcopy)
    if(NOT EXISTS ${KORVO_SDK}/bin/${KORVO_SDK_PREFIX}${tool})
      message(FATAL_ERROR "The SDK has no ${KORVO_SDK}/bin/${KORVO_SDK_PREFIX}${tool}: check "
                          "KORVO_SDK and KORVO_SDK_PREFIX (the compiler's and the binutils' "
                          "common prefix, with its trailing dash).")
    endif()
  endforeach()
  file(GLOB korvo_sdk_libc ${KORVO_SDK_SYSROOT}/usr/lib/libc.* ${KORVO_SDK_SYSROOT}/lib/libc.*)
  if(NOT EXISTS ${KORVO_SDK_SYSROOT}/usr/include/stdio.h OR NOT korvo_sdk_libc)
    message(FATAL_ERROR "KORVO_SDK_SYSROOT (${KORVO_SDK_SYSROOT}) is no sysroot: it needs "
                        "usr/include/stdio.h and a C library (usr/lib/libc.* or lib/libc.*).")
  endif()
  set(KORVO_SDK_CONFIGURED "${KORVO_SDK}/bin/${KORVO_SDK_PREFIX}" CACHE INTERNAL "")
endif()
# The SDK's binutils by name: CMake would otherwise take the build machine's.
foreach(tool ar ranlib strip nm objcopy)
  string(TOUPPER ${tool} name)
  set(CMAKE_${name} ${KORVO_SDK}/bin/${KORVO_SDK_PREFIX}${tool} CACHE FILEPATH "" FORCE)
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The service alone (the tests need GoogleTest and the build machine), static
# and stripped, with the camera build's size flags: link-time optimisation
# among them, which needs the SDK's ${KORVO_SDK_PREFIX}gcc-ar.
set(KORVO_SERVICE_ONLY ON CACHE BOOL "Build only the service and its install files" FORCE)
set(KORVO_STATIC ON CACHE BOOL "Link the service statically")
