#!/usr/bin/env bash
# The long reliability suite (not run by CI; takes about 30 minutes):
#   - the fault cases that need the 60-second cloud limit,
#   - 1 GiB each way through one relay, compared by digest,
#   - a soak of 10 minutes on 16 channels (thousands of register/drop cycles,
#     hundreds of relay sessions per relaying channel),
#   - every fuzz target for 5 minutes.
# Run from anywhere: bash tools/long-suite.sh. Tests that start the service
# binary run in namespaces of their own (tests/isolated.sh), as in CTest.
# KORVO_LONG_SOAK_SECONDS, KORVO_LONG_FUZZ_SECONDS and KORVO_LONG_BYTES change
# the bounds. Closing line: "long: N passed, N failed" (one per part).
# needs-list: core
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=build-ci/long
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build "$out" -j "${KORVO_JOBS:-4}" --target faults_test soak_test korvo || exit 1
# Where namespaces cannot be made (not root), the tests run as they are.
iso="sh tests/isolated.sh"
$iso true 2>/dev/null || iso=""
passed=0
failed=0
count() { if [ "$1" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi; }
export KORVO_LONG_SUITE=1
echo "=== faults (60-second cases, ${KORVO_LONG_BYTES:-1073741824} bytes each way) ==="
KORVO_FAULT_BYTES=${KORVO_LONG_BYTES:-1073741824} \
  $iso "$out/tests/faults/faults_test"
count $?
echo "=== soak ==="
KORVO_SOAK_SECONDS=${KORVO_LONG_SOAK_SECONDS:-600} KORVO_SOAK_CHANNELS=16 \
  $iso "$out/tests/faults/soak_test"
count $?
echo "=== fuzz ==="
KORVO_FUZZ_SECONDS=${KORVO_LONG_FUZZ_SECONDS:-300} bash tools/suites/50-fuzz.sh
count $?
echo "long: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
