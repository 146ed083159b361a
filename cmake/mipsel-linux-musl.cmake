# Cross build for little-endian 32-bit MIPS Linux cameras (o32 ABI, MIPS32r2)
# against musl: Debian's g++-mipsel-linux-gnu with musl-dev:mipsel. A static,
# stripped service only (see musl-linux.cmake); its tests run it through
# qemu-mipsel (tools/suites/47-musl.sh).
#
#   cmake -S . -B build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-musl.cmake
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(KORVO_CROSS_TRIPLE mipsel-linux-gnu)
set(KORVO_MUSL_TRIPLE mipsel-linux-musl)
set(KORVO_CROSS_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/musl-linux.cmake)
