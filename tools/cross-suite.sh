#!/usr/bin/env bash
# One emulated camera target: the static, stripped MinSizeRel service and its
# tests cross compiled with cmake/TRIPLE.cmake, the binary's size printed, raw
# and compressed (and its largest symbols when it is over its budget, which
# fails the run: tools/size-report.sh), then the CTest suite run
# with every target program under the target's qemu-user emulator; processes
# the tests start (the service binary too) run under it as well.
#
#   tools/cross-suite.sh TRIPLE NAME BUDGET [--build "TARGETS"] [CTEST ARGS...]
#
# NAME names the target in the output ("korvo size: NAME static stripped ..");
# BUDGET is in bytes ("KB" here is 1000 bytes). --build builds only the given
# CMake targets (and the service) instead of all, and the tests run are then
# those of the programs built. CTEST ARGS select among the tests (for example
# -L binary). Without arguments: every test. Builds in build-ci/NAME.
set -euo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/..}"
KORVO_CTEST_RUN=$PWD/tools/ctest-run.sh
usage="usage: $0 TRIPLE NAME BUDGET [--build \"TARGETS\"] [CTEST ARGS...]"
triple=${1:?$usage}
name=${2:?$usage}
budget=${3:?$usage}
shift 3
targets=""
if [ "${1:-}" = "--build" ]; then
  targets="korvo ${2:?$usage}"
  shift 2
fi
jobs=${KORVO_JOBS:-2}
dir=build-ci/$name

cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="cmake/$triple.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DKORVO_STATIC=ON >/dev/null
# shellcheck disable=SC2086
cmake --build "$dir" -j "$jobs" ${targets:+--target $targets}

"$triple-size" "$dir/korvo"
# Over its budget fails the run, once the tests have run all the same.
size_rc=0
bash tools/size-report.sh "$name" "$dir/korvo" "$budget" "$triple-nm" || size_rc=1

cd "$dir"
if [ -n "$targets" ]; then
  # The test programs left out; without the simulator, the end-to-end cases.
  case " $targets " in
    *" binary_tests "* | *" korvo-cloudsim "*) set -- -E '_NOT_BUILT$' "$@" ;;
    *) set -- -E '_NOT_BUILT$|^e2e[.]' "$@" ;;
  esac
fi
# Emulated tests compute far more than native ones (every instruction goes
# through the emulator, the fakes' threads too), so fewer run per core: with
# the cores oversubscribed, a fake answers later than a client's time limit.
rc=0
timeout 1500 bash "$KORVO_CTEST_RUN" "$name" -j "${KORVO_EMULATED_TEST_JOBS:-$((jobs * 2))}" --output-on-failure \
  --timeout 600 "$@" || rc=$?
[ "$rc" -ne 0 ] || rc=$size_rc
exit $rc
