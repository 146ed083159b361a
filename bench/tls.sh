#!/usr/bin/env bash
# The cloud link through TLS on the device's side: korvo's TLS build against
# plain korvo behind a stunnel client (the pair an integrator can build
# today), both to the same haproxy terminator in front of the same plain
# cloud, interleaved in one run (bench/tls.cpp); then the same with the armhf
# camera builds (musl, static) under qemu-user, where the ratios are what
# counts (the emulator's own speed divides out). Not part of the test run.
# Makes a P-256 key for the cloud, builds both services with and without its
# pin, runs in namespaces of its own (tests/isolated.sh) and prints the
# report, also written to build-bench/tls/report.md.
#
# Settings (environment):
#   BENCH_BYTES     bytes per direction through 1 relay, and over 16 (256 MiB)
#   BENCH_ARM_BYTES the same under qemu-user (32 MiB)
#   BENCH_ROUNDS    interleaved rounds; figures are medians (3)
#   BENCH_RESTARTS  relay restarts (5 s down) per kind (3)
#   BENCH_ARM       0: skip the armhf run
# needs-list: bench
# needs: prog haproxy from haproxy
# needs: prog stunnel4 from stunnel4
# needs: prog openssl from openssl
# needs: prog cmake from cmake
# needs: prog c++
# needs-list: musl
# needs: prog arm-linux-musleabihf-gcc from musl-dev:armhf
# needs: prog qemu-arm from qemu-user
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${BENCH_JOBS:-4}
work=$root/build-bench/tls
mkdir -p "$work"

# The cloud's key and its pin: SHA-256 of the DER SubjectPublicKeyInfo.
openssl ecparam -name prime256v1 -genkey -noout -out "$work/cloud.key" 2>/dev/null
openssl req -new -x509 -key "$work/cloud.key" -subj /CN=korvo-bench-cloud -days 30 \
  -out "$work/cloud.crt" 2>/dev/null
cat "$work/cloud.crt" "$work/cloud.key" >"$work/cloud.pem"
pin=$(openssl pkey -in "$work/cloud.key" -pubout -outform DER | sha256sum | cut -d' ' -f1)

build() {  # dir pins [cmake args...]
  local dir=$1 pins=$2
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=MinSizeRel -DKORVO_TESTS=OFF \
    -DKORVO_CLOUD_PINS="$pins" "$@" >/dev/null &&
    cmake --build "$dir" -j "$jobs" --target korvo >/dev/null
}
echo "building (native static, plain and pinned; the benchmark)..." >&2
build "$work/native-plain" "" -DKORVO_STATIC=ON -DKORVO_BENCH=ON
cmake --build "$work/native-plain" -j "$jobs" --target korvo_tls_bench >/dev/null
build "$work/native-tls" "$pin" -DKORVO_STATIC=ON
bench=$work/native-plain/bench/korvo_tls_bench
arm=${BENCH_ARM:-1}
if [ "$arm" = 1 ] && command -v arm-linux-musleabihf-gcc >/dev/null && command -v qemu-arm >/dev/null; then
  echo "building (armhf musl, plain and pinned)..." >&2
  build "$work/armhf-plain" "" -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-musleabihf.cmake || arm=0
  build "$work/armhf-tls" "$pin" -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-musleabihf.cmake || arm=0
else
  arm=0
fi

run() {  # label plain tls bytes [launcher]
  local args=(--label "$1" --korvo "$2" --korvo-tls "$3" --pem "$work/cloud.pem"
              --bytes "$4" --rounds "${BENCH_ROUNDS:-3}" --restarts "${BENCH_RESTARTS:-3}")
  [ -z "${5:-}" ] || args+=(--launcher "$5")
  bash tests/isolated.sh "$bench" "${args[@]}"
}
{
  echo "### The cloud link through TLS ($(date -u '+%Y-%m-%d %H:%M UTC'))"
  echo
  echo "Machine: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(nproc) CPUs;" \
    "haproxy $(haproxy -v | head -1 | cut -d' ' -f3), $(stunnel4 -version 2>&1 | grep -m1 -o 'stunnel [0-9.]*')," \
    "$(openssl version | cut -d' ' -f1-2) on the cloud's side and in stunnel. Pin $pin."
  echo "Sizes: native static pinned $(stat -c %s "$work/native-tls/korvo") B, plain $(stat -c %s "$work/native-plain/korvo") B$(
    [ "$arm" = 1 ] && echo "; armhf musl pinned $(stat -c %s "$work/armhf-tls/korvo") B, plain $(stat -c %s "$work/armhf-plain/korvo") B")."
  echo
  run "native (x86-64, static)" "$work/native-plain/korvo" "$work/native-tls/korvo" \
    "${BENCH_BYTES:-$((256 << 20))}"
  if [ "$arm" = 1 ]; then
    run "armhf musl under qemu-user (stunnel and the cloud native)" "$work/armhf-plain/korvo" \
      "$work/armhf-tls/korvo" "${BENCH_ARM_BYTES:-$((32 << 20))}" qemu-arm
  fi
} | tee "$work/report.md"
