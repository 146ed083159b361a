# Cross build for 32-bit ARM hard-float Linux cameras with Debian's
# g++-arm-linux-gnueabihf. Programs built here run on the build machine
# through qemu-arm (Debian's qemu-user); no binfmt registration is needed.
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
#         -DKORVO_STATIC=ON
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KORVO_CROSS_TRIPLE arm-linux-gnueabihf)
set(KORVO_CROSS_SYSROOT /usr/${KORVO_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${KORVO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KORVO_CROSS_TRIPLE}-g++)
find_program(CMAKE_STRIP ${KORVO_CROSS_TRIPLE}-strip)
find_program(CMAKE_OBJCOPY ${KORVO_CROSS_TRIPLE}-objcopy)

# -L gives qemu the target's dynamic loader and libraries (the tests link
# dynamically; the service itself is static when KORVO_STATIC is on).
find_program(KORVO_QEMU_ARM qemu-arm)
if(KORVO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVO_QEMU_ARM} -L ${KORVO_CROSS_SYSROOT})
endif()

set(CMAKE_FIND_ROOT_PATH ${KORVO_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
