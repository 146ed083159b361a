#!/usr/bin/env bash
# The mipsel glibc build (static, stripped, size printed) and its tests under
# qemu-mipsel: 32-bit MIPS, strict alignment, its own numbering of socket
# options, errno values and signals. Every test that starts no service, and
# the binary tests where the C library shows (as suite 40-arm); suite 47-musl
# runs every binary test against the musl mipsel build.
# needs-list: targets
# needs: prog mipsel-linux-gnu-gcc from gcc-mipsel-linux-gnu
# needs: prog mipsel-linux-gnu-g++ from g++-mipsel-linux-gnu
# needs: prog mipsel-linux-gnu-size from binutils-mipsel-linux-gnu
# needs: prog mipsel-linux-gnu-nm from binutils-mipsel-linux-gnu
# needs: prog mipsel-linux-gnu-strip from binutils-mipsel-linux-gnu
# needs: prog mipsel-linux-gnu-objcopy from binutils-mipsel-linux-gnu
# needs: file /usr/mipsel-linux-gnu/lib/libc.a
# needs: file /usr/mipsel-linux-gnu/lib/ld.so.1
# needs: file /usr/mipsel-linux-gnu/lib/libstdc++.so.6
# needs: prog qemu-mipsel from qemu-user
# needs: file /usr/src/googletest/CMakeLists.txt from googletest
# needs: file /usr/src/googletest/googlemock/CMakeLists.txt from googletest
# needs: prog xz from xz-utils
# needs: file /usr/mipsel-linux-gnu/lib/libatomic.so.1
set -euo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
exec bash tools/cross-suite.sh mipsel-linux-gnu mipsel 740000 --build "unit_tests libc_binary_tests"
