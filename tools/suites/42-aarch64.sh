#!/usr/bin/env bash
# The aarch64 build (static, stripped, size printed) and the whole CTest suite
# under qemu-aarch64: 64-bit pointers and longs, 128 KiB minimum thread stack.
# needs-list: targets
# needs: prog aarch64-linux-gnu-gcc from gcc-aarch64-linux-gnu
# needs: prog aarch64-linux-gnu-g++ from g++-aarch64-linux-gnu
# needs: prog aarch64-linux-gnu-size from binutils-aarch64-linux-gnu
# needs: prog aarch64-linux-gnu-nm from binutils-aarch64-linux-gnu
# needs: prog aarch64-linux-gnu-strip from binutils-aarch64-linux-gnu
# needs: prog aarch64-linux-gnu-objcopy from binutils-aarch64-linux-gnu
# needs: file /usr/aarch64-linux-gnu/lib/libc.a
# needs: file /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1
# needs: file /usr/aarch64-linux-gnu/lib/libstdc++.so.6
# needs: prog qemu-aarch64 from qemu-user
# needs: file /usr/src/googletest/CMakeLists.txt from googletest
# needs: file /usr/src/googletest/googlemock/CMakeLists.txt from googletest
set -euo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
exec bash tools/cross-suite.sh aarch64-linux-gnu aarch64 720000
