#!/usr/bin/env bash
# Prints a service binary's size against its budget: the stripped file and
# what it takes xz -9 compressed (about what a squashfs firmware image pays),
# and, when the file is over its budget, the largest symbols of the
# symbol-carrying copy beside it (BINARY.unstripped, as the build leaves it).
#
#   tools/size-report.sh NAME BINARY BUDGET NM
#
# NAME names the target in the output; BUDGET is in bytes of the stripped
# file; NM is the target's nm. One line, then the symbols when over, then the
# budget's verdict as one test in the suites' closing form (NAME's blanks as
# '-'):
#   korvo size: NAME static stripped N bytes, xz -9 N bytes (budget N)
#   size-NAME: 1 passed, 0 failed
# A size is exact for a given toolchain, so the budget is asserted: exits 1
# when the file is over it (or cannot be measured), and the caller's suite
# fails. Callers go on with their tests and fail at the end.
set -euo pipefail
usage="usage: $0 NAME BINARY BUDGET NM"
name=${1:?$usage}
bin=${2:?$usage}
budget=${3:?$usage}
nm=${4:?$usage}
test_name="size-${name// /-}"
if ! size=$(stat -c %s "$bin"); then
  echo "korvo size: $name: no binary at $bin"
  echo "$test_name: 0 passed, 1 failed"
  exit 1
fi
xz_size=$(xz -9 -c "$bin" | wc -c)
echo "korvo size: $name static stripped $size bytes, xz -9 $xz_size bytes (budget $budget)"
if [ "$size" -gt "$budget" ]; then
  echo "korvo size: $name binary is over its budget by $((size - budget)) bytes; largest symbols:"
  "$nm" --size-sort -C "$bin.unstripped" | tail -15 || true
  echo "$test_name: 0 passed, 1 failed"
  exit 1
fi
echo "$test_name: 1 passed, 0 failed"
