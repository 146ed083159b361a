#!/usr/bin/env bash
# The armhf glibc build (static, stripped, size printed) and its tests under
# qemu-arm (tools/cross-suite.sh): every test that starts no service (target
# unit_tests), and of those that start it the ones where its C library shows
# (target libc_binary_tests: start-up, identifier, status, hardening, the
# relay byte for byte). The camera's build is musl: suite 47-musl runs every
# binary test against it on the same processor. Also prints the size of the
# same static build for x86_64, for comparison.
# needs-list: arm
# needs: prog arm-linux-gnueabihf-gcc from gcc-arm-linux-gnueabihf
# needs: prog arm-linux-gnueabihf-g++ from g++-arm-linux-gnueabihf
# needs: prog arm-linux-gnueabihf-size from binutils-arm-linux-gnueabihf
# needs: prog arm-linux-gnueabihf-nm from binutils-arm-linux-gnueabihf
# needs: prog arm-linux-gnueabihf-strip from binutils-arm-linux-gnueabihf
# needs: prog arm-linux-gnueabihf-objcopy from binutils-arm-linux-gnueabihf
# needs: file /usr/arm-linux-gnueabihf/lib/libc.a
# needs: file /usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3
# needs: file /usr/arm-linux-gnueabihf/lib/libstdc++.so.6
# needs: prog qemu-arm from qemu-user
# needs: file /usr/src/googletest/CMakeLists.txt from googletest
# needs: file /usr/src/googletest/googlemock/CMakeLists.txt from googletest
# needs: prog xz from xz-utils
# needs-list: core
# needs: file /usr/lib/gcc/*/*/libstdc++.a
# needs: file /usr/lib/*-linux-gnu/libc.a
set -euo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"

cmake -S . -B build-ci/x86-static -DCMAKE_BUILD_TYPE=MinSizeRel -DKORVO_STATIC=ON \
  -DKORVO_TESTS=OFF >/dev/null
cmake --build build-ci/x86-static -j "${KORVO_JOBS:-2}" --target korvo
echo "korvo size: x86_64 static stripped $(stat -c %s build-ci/x86-static/korvo) bytes"

exec bash tools/cross-suite.sh arm-linux-gnueabihf armhf 460000 --build "unit_tests libc_binary_tests"
