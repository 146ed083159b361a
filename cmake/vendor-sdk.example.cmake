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

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER ${KORVO_SDK}/bin/${KORVO_SDK_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${KORVO_SDK}/bin/${KORVO_SDK_PREFIX}g++)
set(CMAKE_SYSROOT ${KORVO_SDK_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The service alone (the tests need GoogleTest and the build machine), static
# and stripped, with the camera build's size flags: link-time optimisation
# among them, which needs the SDK's ${KORVO_SDK_PREFIX}gcc-ar.
set(KORVO_SERVICE_ONLY ON CACHE BOOL "Build only the service and its install files" FORCE)
set(KORVO_STATIC ON CACHE BOOL "Link the service statically")
