# Cross build for 64-bit ARM Linux cameras and recorders with Debian's
# g++-aarch64-linux-gnu; tests run through qemu-aarch64.
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DKORVO_STATIC=ON
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KORVO_CROSS_TRIPLE aarch64-linux-gnu)
set(KORVO_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
