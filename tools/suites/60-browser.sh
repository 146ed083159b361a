#!/usr/bin/env bash
# The local web pages in headless Chromium (driven by Playwright) against the
# service binary. Closing line: "browser: N passed, N failed".
# needs-list: browser
# needs: prog node from nodejs
# needs: prog npm from nodejs
# needs: file /usr/bin/chromium from chromium
# needs: file /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf from fonts-dejavu-core
set -uo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
root=$(pwd)
bin="$root/build-ci/native/korvo"
give_up() {
  echo "$1"
  echo "browser: 0 passed, 1 failed"
  exit 1
}
# Up to date with the tree (a no-op after the native suite).
cmake -S . -B build-ci/native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
  cmake --build build-ci/native -j "${KORVO_JOBS:-2}" --target korvo korvo-cloudsim || give_up "build failed"
[ -x /usr/bin/chromium ] || give_up "/usr/bin/chromium is missing (tools/deps/browser.txt)"
cd tests/browser
npm ci --no-audit --no-fund || give_up "npm ci failed"
log=$(mktemp)
KORVO_BIN="$bin" timeout 600 node --test --test-concurrency=1 --test-timeout=120000 \
  --test-force-exit --test-reporter=spec 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
pass=$(sed -n 's/^ℹ pass \([0-9]*\)$/\1/p' "$log" | tail -1)
fail=$(sed -n 's/^ℹ fail \([0-9]*\)$/\1/p' "$log" | tail -1)
cancelled=$(sed -n 's/^ℹ cancelled \([0-9]*\)$/\1/p' "$log" | tail -1)
rm -f "$log"
fail=$(( ${fail:-0} + ${cancelled:-0} ))
if [ "$rc" -ne 0 ] && [ "$fail" -eq 0 ]; then fail=1; fi
echo "screenshots: $root/tests/browser/artifacts/"
echo "browser: ${pass:-0} passed, $fail failed"
[ "$rc" -eq 0 ]
