#!/usr/bin/env bash
# Native build (warnings on) and the whole CTest suite.
set -euo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
cmake -S . -B build-ci/native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-ci/native -j "${KORVO_JOBS:-2}"
cd build-ci/native && ctest -j "${KORVO_JOBS:-2}" --output-on-failure --timeout 600
