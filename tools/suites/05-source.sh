#!/usr/bin/env bash
# The checks that read the service's sources rather than run it (CTest label
# "source": the routine every log message is written under). Only their
# programs are built.
# needs-list: core
# needs: prog cmake from cmake
# needs: prog make from make
# needs: prog c++
# needs: file /usr/lib/*/cmake/GTest/GTestConfig.cmake from libgtest-dev
set -euo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
KORVO_CTEST_RUN=$PWD/tools/ctest-run.sh
cmake -S . -B build-ci/source -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-ci/source -j "${KORVO_JOBS:-2}" --target source_tests
cd build-ci/source && bash "$KORVO_CTEST_RUN" source --output-on-failure --timeout 600 -L source
