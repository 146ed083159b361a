#!/usr/bin/env bash
# Builds korvo and the benchmark, measures korvo's relay beside direct
# loopback, socat and haproxy, prints the tables and writes bench/RESULTS.md
# with its charts. One command: bash bench/run.sh
#
# Settings (environment):
#   BENCH_BYTES        bytes through one relay, per direction   (default 1 GiB)
#   BENCH_MULTI_BYTES  bytes over all relays together, per direction (1 GiB)
#   BENCH_RELAYS       relays at once for the "many" case        (16)
#   BENCH_ROUNDS       interleaved rounds; figures are medians    (5)
#   BENCH_RTT          small-message round trips per round        (2000)
#   BENCH_KINDS        relays to measure (direct,socat,haproxy,korvo)
#   BENCH_OUT          where RESULTS.md and charts/ go             (bench/)
# korvo is measured as a camera runs it: the static MinSizeRel build (the
# dynamic build's footprint is shown beside it).
# The measurements run in network and mount namespaces of their own
# (tests/isolated.sh, as the tests that start korvo): the service's lock file
# and the balancer port are then the benchmark's alone, on its own loopback.
# needs-list: bench
# needs: prog socat from socat
# needs: prog haproxy from haproxy
# needs: prog gnuplot from gnuplot-nox
# needs: prog cmake from cmake
# needs: prog c++
# needs: prog strip from binutils
# needs: prog arm-linux-gnueabihf-g++ from g++-arm-linux-gnueabihf
# needs: prog arm-linux-gnueabihf-strip from binutils-arm-linux-gnueabihf
# needs-list: musl
# needs: prog arm-linux-musleabihf-gcc from musl-dev:armhf
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${BENCH_JOBS:-4}

need=""
for tool in socat haproxy gnuplot cmake g++; do
  command -v "$tool" >/dev/null 2>&1 || need=1
done
if [ -n "$need" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2046
  apt-get install -y -qq --no-install-recommends $(sed 's/#.*//' tools/deps/bench.txt)
fi

echo "building (native, static, armhf)..." >&2
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=MinSizeRel -DKORVO_BENCH=ON -DKORVO_TESTS=OFF >/dev/null
cmake --build build-bench -j "$jobs" >/dev/null
cmake -S . -B build-bench/static -DCMAKE_BUILD_TYPE=MinSizeRel -DKORVO_STATIC=ON \
  -DKORVO_TESTS=OFF >/dev/null
cmake --build build-bench/static -j "$jobs" --target korvo >/dev/null

sizes=build-bench/sizes
mkdir -p "$sizes"
strip -o "$sizes/korvo-x86_64" build-bench/korvo
strip -o "$sizes/korvo-x86_64-static" build-bench/static/korvo
size_args=(--size "korvo, x86-64, dynamic, stripped=$sizes/korvo-x86_64"
           --size "korvo, x86-64, static, stripped=$sizes/korvo-x86_64-static")
if command -v arm-linux-gnueabihf-g++ >/dev/null 2>&1; then
  if cmake -S . -B build-bench/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
       -DCMAKE_BUILD_TYPE=MinSizeRel -DKORVO_STATIC=ON -DKORVO_TESTS=OFF >/dev/null &&
     cmake --build build-bench/armhf -j "$jobs" --target korvo >/dev/null; then
    arm-linux-gnueabihf-strip -o "$sizes/korvo-armhf-static" build-bench/armhf/korvo
    size_args+=(--size "korvo, armhf, static, stripped=$sizes/korvo-armhf-static")
  fi
fi
# The camera build: armhf against musl (stripped by the build).
if command -v arm-linux-musleabihf-gcc >/dev/null 2>&1; then
  if cmake -S . -B build-bench/armhf-musl -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-musleabihf.cmake \
       -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null &&
     cmake --build build-bench/armhf-musl -j "$jobs" --target korvo >/dev/null; then
    cp build-bench/armhf-musl/korvo "$sizes/korvo-armhf-musl"
    size_args+=(--size "korvo, armhf, musl, static, stripped=$sizes/korvo-armhf-musl")
  fi
fi
size_args+=(--size "socat (Debian, dynamic)=$(command -v socat)"
            --size "haproxy (Debian, dynamic)=$(command -v haproxy)")

out=${BENCH_OUT:-$root/bench}
mkdir -p "$out"
cmd="bash bench/run.sh"
for v in BENCH_BYTES BENCH_MULTI_BYTES BENCH_RELAYS BENCH_ROUNDS BENCH_RTT BENCH_KINDS; do
  [ -n "${!v:-}" ] && cmd="$v=${!v} $cmd"
done
# Where namespaces cannot be made (not root), it runs as it is.
iso="sh tests/isolated.sh"
$iso true 2>/dev/null || iso=""
echo "measuring..." >&2
$iso build-bench/bench/korvo_bench --korvo "$root/build-bench/static/korvo" \
  --korvo-dynamic "$root/build-bench/korvo" --out "$out" \
  --notes "$root/bench/notes.md" --command "$cmd" \
  --bytes "${BENCH_BYTES:-1073741824}" --multi-bytes "${BENCH_MULTI_BYTES:-1073741824}" \
  --relays "${BENCH_RELAYS:-16}" --rounds "${BENCH_ROUNDS:-5}" --rtt "${BENCH_RTT:-2000}" \
  --kinds "${BENCH_KINDS:-direct,socat,haproxy,korvo}" "${size_args[@]}"
(cd "$out/charts" && gnuplot charts.gp)
echo "wrote $out/RESULTS.md and $out/charts/*.png" >&2
