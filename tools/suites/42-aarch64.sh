#!/usr/bin/env bash
# The aarch64 build (static, stripped, size printed) and the whole CTest suite
# under qemu-aarch64: 64-bit pointers and longs, 128 KiB minimum thread stack.
set -euo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
exec bash tools/cross-suite.sh aarch64-linux-gnu aarch64 720000
