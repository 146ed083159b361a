#!/usr/bin/env bash
# The mipsel camera build (static, stripped, size printed) and the whole CTest
# suite under qemu-mipsel: 32-bit MIPS, strict alignment, its own numbering of
# socket options, errno values and signals.
set -euo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
exec bash tools/cross-suite.sh mipsel-linux-gnu mipsel 740000
