#!/usr/bin/env bash
# Installs what is needed, then runs every test suite in tools/suites/ in name
# order. Prints one closing line "tests: N passed, N failed" over all suites.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/install-deps.sh || { echo "dependency install failed"; exit 1; }
export KORVO_ROOT="$root"
export KORVO_JOBS=${KORVO_JOBS:-$(nproc)}
# Tests at once: most of a test's time is spent waiting (pauses, peers,
# timeouts), not computing, and each test that starts the service runs in
# namespaces of its own, so several run per core.
export KORVO_TEST_JOBS=${KORVO_TEST_JOBS:-$(( KORVO_JOBS * 2 > 8 ? KORVO_JOBS * 2 : 8 ))}
passed=0
failed=0
suite_failures=""
logdir="$root/build-ci/logs"
mkdir -p "$logdir"
for suite in tools/suites/*.sh; do
  name=$(basename "$suite" .sh)
  echo "=== suite $name ==="
  start=$(date +%s)
  bash "$suite" 2>&1 | tee "$logdir/$name.log"
  rc=${PIPESTATUS[0]}
  echo "=== suite $name: exit $rc, $(( $(date +%s) - start )) s ==="
  # every suite closes with "<name>: N passed, N failed" (one or more such
  # lines; the suites that run CTest count its summary, tools/ctest-run.sh)
  while read -r p f; do
    passed=$((passed + p))
    failed=$((failed + f))
  done < <(sed -n 's/^[a-z][a-z0-9-]*: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$logdir/$name.log")
  if [ "$rc" -ne 0 ]; then
    suite_failures="$suite_failures $name"
  fi
done
if [ -n "$suite_failures" ]; then
  echo "failed suites:$suite_failures"
  [ "$failed" -eq 0 ] && failed=1
fi
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
