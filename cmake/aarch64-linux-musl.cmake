# Cross build for 64-bit ARM Linux cameras and recorders against musl:
# Debian's g++-aarch64-linux-gnu with musl-dev:arm64. A static, stripped
# service only (see musl-linux.cmake); its tests run it through qemu-aarch64
# (tools/suites/47-musl.sh).
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-musl.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KORVO_CROSS_TRIPLE aarch64-linux-gnu)
set(KORVO_MUSL_TRIPLE aarch64-linux-musl)
set(KORVO_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/musl-linux.cmake)
