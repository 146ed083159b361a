#!/usr/bin/env bash
# The whole CTest suite under AddressSanitizer and UndefinedBehaviorSanitizer.
# needs-list: core
# needs: prog cmake from cmake
# needs: prog c++
# needs: file /usr/lib/gcc/*/*/libasan.so
# needs: file /usr/lib/gcc/*/*/libubsan.so
set -euo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
KORVO_CTEST_RUN=$PWD/tools/ctest-run.sh
cmake -S . -B build-ci/asan -DCMAKE_BUILD_TYPE=Debug -DKORVO_SANITIZE=ON >/dev/null
cmake --build build-ci/asan -j "${KORVO_JOBS:-2}"
# The soak's figures come from the native suite; here it only has to stay clean.
export KORVO_SOAK_SECONDS=${KORVO_SOAK_SECONDS:-15}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd build-ci/asan && bash "$KORVO_CTEST_RUN" asan -j "${KORVO_TEST_JOBS:-${KORVO_JOBS:-2}}" --output-on-failure --timeout 900
