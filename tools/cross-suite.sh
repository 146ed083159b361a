#!/usr/bin/env bash
# One emulated camera target: the static, stripped MinSizeRel service and its
# tests cross compiled with cmake/TRIPLE.cmake, the binary's size printed (and
# its largest symbols when it is over its budget), then the CTest suite run
# with every target program under the target's qemu-user emulator; processes
# the tests start (the service binary too) run under it as well.
#
#   tools/cross-suite.sh TRIPLE NAME BUDGET [CTEST ARGS...]
#
# NAME names the target in the output ("korvo size: NAME static stripped ..");
# BUDGET is in bytes ("KB" here is 1000 bytes). CTEST ARGS select the tests
# (for example -L relay); none runs the whole suite. Builds in build-ci/NAME.
set -euo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/..}"
triple=${1:?usage: $0 TRIPLE NAME BUDGET [CTEST ARGS...]}
name=${2:?usage: $0 TRIPLE NAME BUDGET [CTEST ARGS...]}
budget=${3:?usage: $0 TRIPLE NAME BUDGET [CTEST ARGS...]}
shift 3
jobs=${KORVO_JOBS:-2}
dir=build-ci/$name

cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="cmake/$triple.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DKORVO_STATIC=ON >/dev/null
cmake --build "$dir" -j "$jobs"

size=$(stat -c %s "$dir/korvo")
"$triple-size" "$dir/korvo"
echo "korvo size: $name static stripped $size bytes (budget $budget)"
if [ "$size" -gt "$budget" ]; then
  echo "korvo size: $name binary is over its budget by $((size - budget)) bytes; largest symbols:"
  "$triple-nm" --size-sort -C "$dir/korvo.unstripped" | tail -15 || true
fi

cd "$dir"
# Emulated tests compute far more than native ones (every instruction goes
# through the emulator, the fakes' threads too), so fewer run per core: with
# the cores oversubscribed, a fake answers later than a client's time limit.
timeout 1500 ctest -j "${KORVO_EMULATED_TEST_JOBS:-$((jobs * 2))}" --output-on-failure \
  --timeout 600 "$@"
