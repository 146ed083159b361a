# Cross build for little-endian 32-bit MIPS Linux cameras (o32 ABI, MIPS32r2)
# with Debian's g++-mipsel-linux-gnu; tests run through qemu-mipsel.
#
#   cmake -S . -B build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake \
#         -DKORVO_STATIC=ON
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(KORVO_CROSS_TRIPLE mipsel-linux-gnu)
set(KORVO_CROSS_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
