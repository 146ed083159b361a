#!/usr/bin/env bash
# C library portability. First the service with every fallback of
# core/libc_compat.cpp taken (KORVO_LIBC_FALLBACKS: what a C library without
# glibc's extensions gets), then the service built against musl for this
# machine (cmake/x86_64-linux-musl.cmake, size against its budget), which takes musl's
# own choice of them and runs without an emulator; each run through the tests
# that touch those calls: descriptors close-on-exec, the serial command, the
# identifier file, the local HTTP server, start-up, and a stream relayed byte
# for byte. (Suite 47-musl runs every binary test against the camera targets'
# musl builds.)
# needs-list: core
# needs: prog cmake from cmake
# needs: prog make from make
# needs: prog c++
# needs: file /usr/lib/*/cmake/GTest/GTestConfig.cmake from libgtest-dev
# needs-list: musl
# needs: file /usr/lib/x86_64-linux-musl/libc.a from musl-dev
# needs: prog x86_64-linux-musl-gcc from musl-dev
# needs: prog xz from xz-utils
set -euo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
KORVO_CTEST_RUN=$PWD/tools/ctest-run.sh
root=$(pwd)
jobs=${KORVO_JOBS:-2}
dir=build-ci/libc
tests='^(LibcCompat|Hardening|StatusBinaryTest|ChannelServiceTest|IdentityBinaryTest|StartupTest)\.|^e2e\.file_byte_identical$'

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=MinSizeRel -DKORVO_CXX11=ON \
  -DKORVO_LIBC_FALLBACKS=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target korvo korvo-cloudsim core_libc_compat_test \
  hardening_test status_binary_test channel_e2e_test cloud_identity_binary_test core_startup_test
rc=0
echo "libc: glibc, every fallback taken"
(cd "$dir" && bash "$KORVO_CTEST_RUN" libc-fallbacks -j "${KORVO_TEST_JOBS:-$jobs}" --output-on-failure --timeout 600 -R "$tests") || rc=1

musl=build-ci/libc-musl
cmake -S . -B "$musl" -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-linux-musl.cmake \
  -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build "$musl" -j "$jobs"
bash tools/size-report.sh "x86_64 musl" "$musl/korvo" 91212 nm || rc=1
echo "libc: the service built against musl"
(cd "$dir" && KORVO_TEST_SERVICE="$root/$musl/korvo" \
   bash "$KORVO_CTEST_RUN" libc-musl -j "${KORVO_TEST_JOBS:-$jobs}" --output-on-failure --timeout 600 -L binary -R "$tests") || rc=1
exit $rc
