# Cross build for 32-bit ARM hard-float Linux cameras with Debian's
# g++-arm-linux-gnueabihf; tests run through qemu-arm.
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
#         -DKORVO_STATIC=ON
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KORVO_CROSS_TRIPLE arm-linux-gnueabihf)
set(KORVO_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
