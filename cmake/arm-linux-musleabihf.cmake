# Cross build for 32-bit ARM hard-float Linux cameras against musl: Debian's
# g++-arm-linux-gnueabihf with musl-dev:armhf; the camera build. A static,
# stripped service only (see musl-linux.cmake); its tests run it through
# qemu-arm (tools/suites/47-musl.sh).
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-musleabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KORVO_CROSS_TRIPLE arm-linux-gnueabihf)
set(KORVO_MUSL_TRIPLE arm-linux-musleabihf)
set(KORVO_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/musl-linux.cmake)
