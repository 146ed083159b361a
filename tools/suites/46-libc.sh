#!/usr/bin/env bash
# C library portability. First the service with every fallback of
# core/libc_compat.cpp taken (KORVO_LIBC_FALLBACKS: what a C library without
# glibc's extensions gets), then the service built against musl
# (tools/musl-korvo.sh, size printed); each run through the tests that touch
# those calls: descriptors close-on-exec, the serial command, the identifier
# file, the local HTTP server, start-up, and a stream relayed byte for byte.
# needs-list: core
# needs: prog cmake from cmake
# needs: prog make from make
# needs: prog c++
# needs: file /usr/lib/*/cmake/GTest/GTestConfig.cmake from libgtest-dev
set -euo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
jobs=${KORVO_JOBS:-2}
dir=build-ci/libc
tests='^(LibcCompat|Hardening|StatusBinaryTest|ChannelServiceTest|IdentityBinaryTest|StartupTest)\.|^e2e\.file_byte_identical$'

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=MinSizeRel -DKORVO_CXX11=ON \
  -DKORVO_LIBC_FALLBACKS=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target korvo korvo-cloudsim core_libc_compat_test \
  hardening_test status_binary_test channel_e2e_test cloud_identity_binary_test core_startup_test
rc=0
echo "libc: glibc, every fallback taken"
(cd "$dir" && ctest -j "${KORVO_TEST_JOBS:-$jobs}" --output-on-failure --timeout 600 -R "$tests") || rc=1

bash tools/musl-korvo.sh "$dir" "$dir/korvo.musl"
cp "$dir/korvo" "$dir/korvo.glibc"
cp "$dir/korvo.musl" "$dir/korvo"
echo "libc: the service built against musl"
(cd "$dir" && ctest -j "${KORVO_TEST_JOBS:-$jobs}" --output-on-failure --timeout 600 -L binary -R "$tests") || rc=1
# The next build brings its own binary back.
cp "$dir/korvo.glibc" "$dir/korvo"
exit $rc
