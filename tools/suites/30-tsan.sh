#!/usr/bin/env bash
# The whole CTest suite under ThreadSanitizer.
# needs-list: core
# needs: prog cmake from cmake
# needs: prog c++
# needs: file /usr/lib/gcc/*/*/libtsan.so
set -euo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
KORVO_CTEST_RUN=$PWD/tools/ctest-run.sh
cmake -S . -B build-ci/tsan -DCMAKE_BUILD_TYPE=Debug -DKORVO_TSAN=ON >/dev/null
cmake --build build-ci/tsan -j "${KORVO_JOBS:-2}"
# The soak's figures come from the native suite; here it only has to stay clean.
export KORVO_SOAK_SECONDS=${KORVO_SOAK_SECONDS:-15}
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
cd build-ci/tsan && bash "$KORVO_CTEST_RUN" tsan -j "${KORVO_TEST_JOBS:-${KORVO_JOBS:-2}}" --output-on-failure --timeout 900
