#!/usr/bin/env bash
# The musl builds, the camera firmware (cmake/*-linux-musl*.cmake): each
# target's static service built once, its size printed raw and xz -9
# compressed against its budget (its largest symbols when over, and the
# suite fails: tools/size-report.sh), then every test that starts the service binary
# (label binary: start-up, identity, status, relays, faults, hardening, load,
# the init script, and the end-to-end cases, the byte-identical relay through
# the cloud simulator among them) run against each binary under its qemu-user
# emulator. The test programs are the native ones (build-ci/native, as suite
# 10-native builds it); KORVO_TEST_SERVICE hands them the command that starts
# the binary (tests/testkit/testkit.h). armel runs on the emulator's ARMv5 CPU
# model (ARM926EJ-S), so an instruction newer than ARMv5TE fails the run.
#
#   tools/suites/47-musl.sh [NAME...]     (default: every target below)
#
# Closing line per target: "musl-NAME: N passed, N failed". The armhf camera
# build with pins (TLS) is built too, its size against its own budget
# (size-armhf-musl-tls), and the TLS cases (named Tls*, e2e.tls_*) run against it
# ("musl-armhf-tls: ..."); the builds without pins run every other binary test.
# needs-list: musl
# needs: prog arm-linux-gnueabihf-g++ from g++-arm-linux-gnueabihf
# needs: prog arm-linux-gnueabihf-nm from binutils-arm-linux-gnueabihf
# needs: prog arm-linux-gnueabihf-gcc-ar from gcc-arm-linux-gnueabihf
# needs: file /usr/lib/arm-linux-musleabihf/libc.a from musl-dev:armhf
# needs: prog arm-linux-musleabihf-gcc from musl-dev:armhf
# needs: prog arm-linux-gnueabi-g++ from g++-arm-linux-gnueabi
# needs: prog arm-linux-gnueabi-nm from binutils-arm-linux-gnueabi
# needs: file /usr/lib/arm-linux-musleabi/libc.a from musl-dev:armel
# needs: prog arm-linux-musleabi-gcc from musl-dev:armel
# needs: prog mipsel-linux-gnu-g++ from g++-mipsel-linux-gnu
# needs: prog mipsel-linux-gnu-nm from binutils-mipsel-linux-gnu
# needs: file /usr/lib/mipsel-linux-musl/libc.a from musl-dev:mipsel
# needs: prog mipsel-linux-musl-gcc from musl-dev:mipsel
# needs: prog aarch64-linux-gnu-g++ from g++-aarch64-linux-gnu
# needs: prog aarch64-linux-gnu-nm from binutils-aarch64-linux-gnu
# needs: file /usr/lib/aarch64-linux-musl/libc.a from musl-dev:arm64
# needs: prog aarch64-linux-musl-gcc from musl-dev:arm64
# needs: prog qemu-arm from qemu-user
# needs: prog qemu-mipsel from qemu-user
# needs: prog qemu-aarch64 from qemu-user
# needs: prog xz from xz-utils
# needs-list: tls
# needs: prog haproxy from haproxy
# needs-list: core
# needs: prog cmake from cmake
# needs: prog make from make
# needs: prog c++
# needs: file /usr/lib/*/cmake/GTest/GTestConfig.cmake from libgtest-dev
set -uo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
KORVO_CTEST_RUN=$PWD/tools/ctest-run.sh
root=$(pwd)
jobs=${KORVO_JOBS:-2}

# NAME  TOOLCHAIN (cmake/NAME.cmake)  NM  EMULATOR (its words joined by +)  BUDGET
# armhf's budget is the camera's 64 KiB; the others' are 110% of their first
# size here (armel 90,964, mipsel 108,652, aarch64 91,240 bytes).
targets="
armhf   arm-linux-musleabihf arm-linux-gnueabihf-nm qemu-arm              65536
armel   arm-linux-musleabi   arm-linux-gnueabi-nm   qemu-arm+-cpu+arm926  100060
mipsel  mipsel-linux-musl    mipsel-linux-gnu-nm    qemu-mipsel           119517
aarch64 aarch64-linux-musl   aarch64-linux-gnu-nm   qemu-aarch64          100364
"
only=" ${*:-armhf armel mipsel aarch64} "

# The native test programs first: a failed build leaves nothing to run.
cmake -S . -B build-ci/native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
  cmake --build build-ci/native -j "$jobs" --target binary_tests || exit 1

# The binary tests of a build with pins, by name; the builds without pins run the others.
tls_cases='^Tls|^e2e\.tls_'
rc=0
while read -r name toolchain nm emulator budget; do
  [ -n "$name" ] || continue
  case "$only" in *" $name "*) ;; *) continue ;; esac
  dir=build-ci/musl-$name
  start=$SECONDS
  echo "--- musl $name ($toolchain, under ${emulator//+/ })"
  if ! cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="cmake/$toolchain.cmake" \
         -DCMAKE_BUILD_TYPE=MinSizeRel </dev/null >/dev/null ||
     ! cmake --build "$dir" -j "$jobs" </dev/null; then
    echo "musl $name: the build failed"
    echo "musl-$name: 0 passed, 1 failed"
    rc=1
    continue
  fi
  # Over its budget fails the suite; the tests run all the same.
  bash tools/size-report.sh "$name musl" "$dir/korvo" "$budget" "$nm" </dev/null || rc=1
  # (stdin is the table above: nothing under the loop may read it)
  (cd build-ci/native &&
    KORVO_TEST_SERVICE="${emulator//+/ } $root/$dir/korvo" \
      bash "$KORVO_CTEST_RUN" "musl-$name" -j "${KORVO_TEST_JOBS:-$jobs}" --output-on-failure --timeout 600 -L binary -E "$tls_cases") \
    </dev/null || rc=1
  echo "--- musl $name: $((SECONDS - start)) s"
done <<<"$targets"

# The camera build with pins (those of the test keys, tests/tls/keys): the
# service with its TLS layer and library, against the TLS budget of 96 KiB,
# then the TLS cases against it (the runs above leave them out: they need a
# build with pins).
if [[ "$only" == *" armhf "* ]]; then
  dir=build-ci/musl-armhf-tls
  echo "--- musl armhf, TLS (arm-linux-musleabihf, pins of the test keys)"
  if cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-musleabihf.cmake \
       -DCMAKE_BUILD_TYPE=MinSizeRel "-DKORVO_CLOUD_PINS=$(cat tests/tls/keys/pins)" >/dev/null &&
     cmake --build "$dir" -j "$jobs"; then
    bash tools/size-report.sh "armhf musl tls" "$dir/korvo" 98304 arm-linux-gnueabihf-nm || rc=1
    # The TLS cases (the terminator in front of the stand-in cloud, refused
    # servers, a relay restart, the byte-identical stream) against it.
    (cd build-ci/native &&
      KORVO_TEST_SERVICE="qemu-arm $root/$dir/korvo" \
        bash "$KORVO_CTEST_RUN" musl-armhf-tls -j "${KORVO_TEST_JOBS:-$jobs}" --output-on-failure --timeout 600 -L binary -R "$tls_cases") \
      </dev/null || rc=1
  else
    echo "musl armhf tls: the build failed"
    echo "size-armhf-musl-tls: 0 passed, 1 failed"
    rc=1
  fi
fi
exit $rc
