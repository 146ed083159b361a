#!/usr/bin/env bash
# Runs CTest with the given arguments in the current directory and closes with
# the suites' one closing-line format, "NAME: N passed, N failed", counted from
# CTest's summary (a run that ends without one counts as one failure). Exits
# with CTest's status. Usage: ctest-run.sh NAME [CTEST ARGS...]
# needs-list: core
# needs: prog ctest from cmake
set -uo pipefail
name=$1
shift
log=$(mktemp)
ctest "$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
summary=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1 \2/p' "$log" | tail -1)
rm -f "$log"
if [ -n "$summary" ]; then
  set -- $summary
  echo "$name: $(($2 - $1)) passed, $1 failed"
else
  echo "$name: 0 passed, 1 failed"
  [ "$rc" -ne 0 ] || rc=1
fi
exit "$rc"
