# Cross build for 32-bit ARM cameras without hardware floating point (ARMv5TE
# and later, soft float: Debian's armel) against musl: Debian's
# g++-arm-linux-gnueabi with musl-dev:armel. A static, stripped service only
# (see musl-linux.cmake); its tests run it through qemu-arm on an ARMv5 CPU
# model, where any newer instruction fails (tools/suites/47-musl.sh).
#
#   cmake -S . -B build-armel -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-musleabi.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KORVO_CROSS_TRIPLE arm-linux-gnueabi)
set(KORVO_MUSL_TRIPLE arm-linux-musleabi)
set(KORVO_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/musl-linux.cmake)
