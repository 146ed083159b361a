# The service for x86_64 against musl: Debian's gcc with musl-dev. A static,
# stripped service only (see musl-linux.cmake) that runs on the build
# machine as it is: the quickest check of a musl build (tools/suites/46-libc.sh).
#
#   cmake -S . -B build-musl -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-linux-musl.cmake
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KORVO_CROSS_TRIPLE x86_64-linux-gnu)
set(KORVO_MUSL_TRIPLE x86_64-linux-musl)
set(KORVO_CROSS_QEMU "")
include(${CMAKE_CURRENT_LIST_DIR}/musl-linux.cmake)
