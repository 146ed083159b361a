#!/usr/bin/env bash
# The service's own code (core/, cloud/, channel/, status/, service/ with the
# main program) built as C++11 with -pedantic and warnings as errors, as the
# older compilers of camera SDKs take it; tests stay C++17. The binary is then
# run through every test that starts it (label binary; only their programs are
# built).
# needs-list: core
# needs: prog cmake from cmake
# needs: prog make from make
# needs: prog c++
# needs: file /usr/lib/*/cmake/GTest/GTestConfig.cmake from libgtest-dev
set -euo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
KORVO_CTEST_RUN=$PWD/tools/ctest-run.sh
jobs=${KORVO_JOBS:-2}
cmake -S . -B build-ci/cxx11 -DCMAKE_BUILD_TYPE=MinSizeRel -DKORVO_CXX11=ON >/dev/null
cmake --build build-ci/cxx11 -j "$jobs" --target binary_tests
cd build-ci/cxx11
bash "$KORVO_CTEST_RUN" cxx11 -j "${KORVO_TEST_JOBS:-$jobs}" --output-on-failure --timeout 600 -L binary
