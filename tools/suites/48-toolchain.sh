#!/usr/bin/env bash
# The camera build's link-time optimisation switch, configured and built as
# an integrator would: on by default with the camera toolchain
# (cmake/arm-linux-musleabihf.cmake), off with
# -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF; and the example toolchain file for
# a vendor's SDK (cmake/vendor-sdk.example.cmake) with a stand-in SDK: Debian's
# armhf cross compiler under a vendor's prefix, its binutils but no gcc-ar (as
# older SDKs ship), and a sysroot. There the default configure stops with a
# message naming the switch, and with it off the service builds, static and
# dynamic (which needs no C++ library on the device).
#
# Closing line: "toolchain: N passed, N failed".
# needs-list: musl
# needs: prog arm-linux-gnueabihf-g++ from g++-arm-linux-gnueabihf
# needs: prog arm-linux-gnueabihf-readelf from binutils-arm-linux-gnueabihf
# needs: prog arm-linux-musleabihf-gcc from musl-dev:armhf
# needs: file /usr/lib/arm-linux-musleabihf/libc.a from musl-dev:armhf
# needs-list: core
# needs: prog cmake from cmake
# needs: prog make from make
set -uo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
root=$(pwd)
jobs=${KORVO_JOBS:-2}
work=$root/build-ci/toolchain
rm -rf "$work"
mkdir -p "$work"
passed=0 failed=0
check() {  # check WHAT CONDITION-RESULT
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1)); echo "ok: $1"
  else
    failed=$((failed + 1)); echo "FAILED: $1"
  fi
}
# configure NAME ARGS...: a fresh build folder; its output in NAME.log.
configure() {
  local name=$1; shift
  cmake -S "$root" -B "$work/$name" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" > "$work/$name.log" 2>&1
}
build() { cmake --build "$work/$1" -j "$jobs" --target korvo >> "$work/$1.log" 2>&1; }
lto_in() { grep -q -- '-flto' "$work/$1/compile_commands.json"; }
# logsays NAME TEXT: NAME.log holds TEXT, CMake's line wrapping undone.
logsays() { tr -s ' \n' '  ' < "$work/$1.log" | grep -qF -- "$2"; }

camera=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-musleabihf.cmake")
configure camera-default "${camera[@]}" && lto_in camera-default
check "camera build: link-time optimisation on by default" $?
configure camera-nolto "${camera[@]}" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF &&
  ! lto_in camera-nolto && build camera-nolto && [ -x "$work/camera-nolto/korvo" ]
check "camera build: -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF builds without it" $?
[ -x "$work/camera-nolto/korvo" ] &&
  echo "figure: armhf musl without link-time optimisation: $(stat -c %s "$work/camera-nolto/korvo") bytes"

# The stand-in SDK.
sdk=$work/sdk prefix=arm-vendor-linux-gnueabihf-
mkdir -p "$sdk/bin" "$sdk/sysroot/usr"
for t in gcc g++; do
  printf '#!/bin/sh\nexec arm-linux-gnueabihf-%s "$@"\n' "$t" > "$sdk/bin/$prefix$t"
  chmod 755 "$sdk/bin/$prefix$t"
done
for t in ar ranlib strip nm objcopy objdump readelf; do
  ln -s "$(command -v arm-linux-gnueabihf-$t)" "$sdk/bin/$prefix$t"
done
ln -s /usr/arm-linux-gnueabihf/include "$sdk/sysroot/usr/include"
ln -s /usr/arm-linux-gnueabihf/lib "$sdk/sysroot/usr/lib"
vendor=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/vendor-sdk.example.cmake" -DKORVO_SDK="$sdk"
        -DKORVO_SDK_PREFIX=$prefix)

# What the toolchain file checks: the SDK's binutils (without them CMake
# would take the build machine's strip, which fails on the ARM binary), the
# sysroot; a re-configure naming the toolchain file again is quiet, and one
# naming another SDK stops.
nobin=$work/sdk-nobin
mkdir -p "$nobin/bin"
cp "$sdk/bin/${prefix}gcc" "$sdk/bin/${prefix}g++" "$nobin/bin/"
ln -s "$sdk/sysroot" "$nobin/sysroot"
! configure vendor-nobin -DCMAKE_TOOLCHAIN_FILE="$root/cmake/vendor-sdk.example.cmake" \
  -DKORVO_SDK="$nobin" -DKORVO_SDK_PREFIX=$prefix -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF &&
  logsays vendor-nobin "The SDK has no $nobin/bin/${prefix}ar:"
check "vendor SDK without its binutils: the configure stops and names the missing one" $?
! configure vendor-nosysroot "${vendor[@]}" -DKORVO_SDK_SYSROOT="$work" \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF &&
  logsays vendor-nosysroot "is no sysroot"
check "vendor SDK with a wrong sysroot: the configure stops and says so" $?
configure vendor-again "${vendor[@]}" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF &&
  configure vendor-again "${vendor[@]}" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF &&
  ! grep -q "CMake Warning" "$work/vendor-again.log" &&
  ! configure vendor-again "${vendor[@]}" -DKORVO_SDK="$nobin" &&
  logsays vendor-again "configure a new build folder"
check "vendor SDK: a re-configure is quiet, one with another SDK stops" $?

! configure vendor-default "${vendor[@]}" &&
  grep -q 'Configure with -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF' "$work/vendor-default.log"
check "vendor SDK without gcc-ar: the configure stops and names the switch" $?
configure vendor-static "${vendor[@]}" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF &&
  ! lto_in vendor-static && build vendor-static &&
  arm-linux-gnueabihf-readelf -h "$work/vendor-static/korvo" | grep -q 'Machine: *ARM' &&
  ! arm-linux-gnueabihf-readelf -l "$work/vendor-static/korvo" | grep -q INTERP
check "vendor SDK with the switch off: a static ARM service" $?
[ -x "$work/vendor-static/korvo" ] &&
  echo "figure: stand-in SDK (glibc), static: $(stat -c %s "$work/vendor-static/korvo") bytes"
configure vendor-dynamic "${vendor[@]}" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
  -DKORVO_STATIC=OFF && build vendor-dynamic &&
  arm-linux-gnueabihf-readelf -l "$work/vendor-dynamic/korvo" | grep -q INTERP &&
  ! arm-linux-gnueabihf-readelf -d "$work/vendor-dynamic/korvo" | grep NEEDED | grep -q 'libstdc++'
check "vendor SDK, dynamic: linked against the C library, not the C++ library" $?
[ -x "$work/vendor-dynamic/korvo" ] && echo "figure: the dynamic build needs:" \
  "$(arm-linux-gnueabihf-readelf -d "$work/vendor-dynamic/korvo" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')"

[ "$failed" -eq 0 ] || echo "(logs in $work/*.log)"
echo "toolchain: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
