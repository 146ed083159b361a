# Shared part of the Linux cross toolchain files: the including file sets
# CMAKE_SYSTEM_PROCESSOR, KORVO_CROSS_TRIPLE (Debian's cross compiler prefix)
# and KORVO_CROSS_QEMU (the qemu-user program that runs the target's code;
# empty where the build machine runs it as it is).
# Programs built there run on the build machine through that emulator
# (Debian's qemu-user); no binfmt registration is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(KORVO_CROSS_SYSROOT /usr/${KORVO_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${KORVO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KORVO_CROSS_TRIPLE}-g++)
find_program(CMAKE_STRIP ${KORVO_CROSS_TRIPLE}-strip)
find_program(CMAKE_OBJCOPY ${KORVO_CROSS_TRIPLE}-objcopy)

# -L gives qemu the target's dynamic loader and libraries (the tests link
# dynamically; the service itself is static when KORVO_STATIC is on).
if(KORVO_CROSS_QEMU)
  find_program(KORVO_QEMU ${KORVO_CROSS_QEMU})
endif()
if(KORVO_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVO_QEMU} -L ${KORVO_CROSS_SYSROOT})
endif()

set(CMAKE_FIND_ROOT_PATH ${KORVO_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
