#!/usr/bin/env bash
# Native build (warnings on) and the whole CTest suite.
# needs-list: core
# needs: prog cmake from cmake
# needs: prog make from make
# needs: prog cc
# needs: prog c++
# needs: file /usr/lib/*/cmake/GTest/GTestConfig.cmake from libgtest-dev
# (what the test programs themselves use is declared beside them in tests/)
set -euo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
KORVO_CTEST_RUN=$PWD/tools/ctest-run.sh
cmake -S . -B build-ci/native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-ci/native -j "${KORVO_JOBS:-2}"
cd build-ci/native && bash "$KORVO_CTEST_RUN" native -j "${KORVO_TEST_JOBS:-${KORVO_JOBS:-2}}" --output-on-failure --timeout 600
