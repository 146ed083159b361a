#!/usr/bin/env bash
# The aarch64 build (static, stripped, size printed) and its tests under
# qemu-aarch64: 64-bit pointers and longs, 128 KiB minimum thread stack.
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
# needs: prog xz from xz-utils
set -euo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
# A representative subset, for CI time (building is most of an emulated suite;
# armhf and mipsel run every unit test): the binary tests where the C library
# shows (as suite 40-arm; suite 47-musl runs every binary test against the
# musl aarch64 build), and the unit tests where 64-bit longs and pointers or
# the larger least thread stack could change a result: number reading, the
# message scanners, the URL matcher checked against sscanf, the channel
# table's threads, the C library calls and the parsers' seed corpora.
exec bash tools/cross-suite.sh aarch64-linux-gnu aarch64 720000 --build "libc_binary_tests
  core_libc_compat_test core_options_test core_text_test cloud_scan_test channel_url_scan_test
  channel_table_test fuzz_stream_url_replay fuzz_balancer_scan_replay fuzz_serial_replay
  fuzz_options_replay fuzz_http_request_replay fuzz_cloud_message_replay"
