#!/usr/bin/env bash
# The camera build: the static, stripped armhf service and its tests, cross
# compiled, with the size of the binary printed, then the CTest suite run
# under qemu-arm. Also prints the size of the same static build for x86_64.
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
# needs-list: core
# needs: file /usr/lib/gcc/*/*/libstdc++.a
# needs: file /usr/lib/*-linux-gnu/libc.a
set -euo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
jobs=${KORVO_JOBS:-2}
budget=460000  # bytes: "KB" here is 1000 bytes

cmake -S . -B build-ci/arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DKORVO_STATIC=ON >/dev/null
cmake --build build-ci/arm -j "$jobs"

cmake -S . -B build-ci/x86-static -DCMAKE_BUILD_TYPE=MinSizeRel -DKORVO_STATIC=ON \
  -DKORVO_TESTS=OFF >/dev/null
cmake --build build-ci/x86-static -j "$jobs" --target korvo

arm=$(stat -c %s build-ci/arm/korvo)
x86=$(stat -c %s build-ci/x86-static/korvo)
arm-linux-gnueabihf-size build-ci/arm/korvo
echo "korvo size: armhf static stripped $arm bytes (budget $budget)"
echo "korvo size: x86_64 static stripped $x86 bytes"
if [ "$arm" -gt "$budget" ]; then
  echo "korvo size: armhf binary is over its budget by $((arm - budget)) bytes; largest symbols:"
  arm-linux-gnueabihf-nm --size-sort -C build-ci/arm/korvo.unstripped | tail -15 || true
fi

# Every test process runs under qemu-arm; ones that start the service start
# the armhf binary above through the emulator as well.
cd build-ci/arm
timeout 1500 ctest -j "${KORVO_TEST_JOBS:-$jobs}" --output-on-failure --timeout 600
