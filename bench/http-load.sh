#!/usr/bin/env bash
# The local HTTP port under abuse: silent connections opened at 150 and 300 a
# second, and 64, 200 and 1000 slow readers of the 64-channel page (default and
# 16 KiB send buffers), each with honest GET /status/json timed (p50, p99) and
# a 2 KiB-receive-buffer reader of the page counted (whole or not). Builds korvo (release) and the program, runs them in
# network and mount namespaces of their own (tests/isolated.sh: the fixed
# balancer port, the lock file and the send-buffer setting are theirs), and
# prints the figures. Needs root for the namespaces.
#   bash bench/http-load.sh [seconds per flood, default 20; 0: slow readers only]
# needs-list: core
# needs: prog cmake from cmake
# needs: prog c++
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake -S . -B build-bench/http -DCMAKE_BUILD_TYPE=Release -DKORVO_BENCH=ON -DKORVO_TESTS=OFF >/dev/null
cmake --build build-bench/http -j "${BENCH_JOBS:-4}" --target korvo korvo_http_bench >/dev/null
exec /bin/sh tests/isolated.sh build-bench/http/bench/korvo_http_bench \
  "$root/build-bench/http/korvo" "${1:-20}"
