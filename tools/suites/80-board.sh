#!/usr/bin/env bash
# korvo on an emulated ARM board laid out as camera firmware (qemu-system-arm,
# Debian's armmp kernel, BusyBox init, a read-only squashfs root, /tmp and /var
# in RAM, a data partition mounted late), tested as a camera runs it: see
# tests/board/board_test.py. Builds korvo for armhf against musl, static, as
# an integrator would (the operator's addresses pointing at the host side of
# the test's network namespace), the board disks (tools/board/make-image.sh)
# and the cloud simulator, then runs the cases in a private network namespace.
# Board D runs the camera build with pins (those of the test keys,
# tests/tls/keys) against a second simulator behind haproxy on $tls_host.
# Closing line: "board: N passed, N failed".
# Skips, with one line, where qemu-system-arm or the kernel package cannot be had.
# needs-list: board
# needs: prog qemu-system-arm from qemu-system-arm
# needs: file /usr/bin/unshare from util-linux
# needs: prog ip from iproute2
# needs: prog ffmpeg from ffmpeg
# needs: prog ffprobe from ffmpeg
# needs: prog mkfs.ext4 from e2fsprogs
# needs: file /usr/bin/python3 from python3
# needs-list: tls
# needs: prog haproxy from haproxy
# needs-list: musl
# needs: prog arm-linux-gnueabihf-g++ from g++-arm-linux-gnueabihf
# needs: file /usr/lib/arm-linux-musleabihf/libc.a from musl-dev:armhf
# needs-list: core
# needs: prog cmake from cmake
# needs: prog strings from binutils
set -uo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
root=$(pwd)
jobs=${KORVO_JOBS:-2}
host=192.0.2.1            # the host side of the namespace (tests/board/board_test.py)
tls_host=192.0.2.9        # its second address: haproxy in front of the TLS board's cloud
work="$root/build-ci/board"

give_up() {
  echo "$1"
  echo "board: 0 passed, 1 failed"
  exit 1
}
if ! command -v qemu-system-arm >/dev/null; then
  echo "board: skipped: qemu-system-arm is not installed (tools/deps/board.txt)"
  exit 0
fi
if ! err=$(unshare -n sh -c 'ip tuntap add tap0 mode tap' 2>&1); then
  echo "board: skipped: cannot make a private network namespace with a tap device" \
    "($(echo "$err" | tail -1))"
  exit 0
fi

cmake --no-warn-unused-cli -S . -B build-ci/board-musl -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-musleabihf.cmake \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DKORVO_STATIC=ON -DKORVO_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DKORVO_API_SERVER=$host -DKORVO_CLOUD_SERVER=$host \
  -DKORVO_HTTP_REG_SITE=http://$host:8090 -DKORVO_HTTP_ADD_URL=http://$host:8090/addcamera.php \
  >/dev/null && cmake --build build-ci/board-musl -j "$jobs" --target korvo >/dev/null ||
  give_up "board: the armhf musl build failed"
# The camera build with pins, for board D (no haproxy: board D is left out).
tls_build=""
if [ -x /usr/sbin/haproxy ]; then
  cmake --no-warn-unused-cli -S . -B build-ci/board-musl-tls -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-musleabihf.cmake \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DKORVO_STATIC=ON -DKORVO_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DKORVO_API_SERVER=$tls_host -DKORVO_CLOUD_SERVER=$tls_host \
    "-DKORVO_CLOUD_PINS=$(cat tests/tls/keys/pins)" \
    -DKORVO_HTTP_REG_SITE=http://$tls_host:8090 -DKORVO_HTTP_ADD_URL=http://$tls_host:8090/addcamera.php \
    >/dev/null && cmake --build build-ci/board-musl-tls -j "$jobs" --target korvo >/dev/null ||
    give_up "board: the armhf musl build with pins failed"
  tls_build=build-ci/board-musl-tls
else
  echo "board: the TLS board is left out: haproxy is not installed (tools/deps/tls.txt)"
fi
cmake -S . -B build-ci/native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
  cmake --build build-ci/native -j "$jobs" --target korvo-cloudsim >/dev/null ||
  give_up "board: the cloud simulator's build failed"

rm -rf "$work"
mkdir -p "$work"
# The camera's options, as an integrator writes them: the project's options
# file with this camera's streams (board a: 2 channels, board b: 16, board c:
# 2, with the balancer's identifier and a password full of shell syntax, as
# per-device options).
streams() {
  local s="" i
  for ((i = 0; i < $1; i++)); do
    s="$s${s:+,}rtsp://admin:${2:-}@$host:8554/$([ $((i % 2)) = 0 ] && echo live || echo file)"
  done
  echo "$s"
}
options() {
  KORVO_OPTS=$1 awk 'index($0, "KORVO_OPTS=") == 1 { $0 = "KORVO_OPTS=\"" ENVIRON["KORVO_OPTS"] "\"" }
    { print }' tools/ship/korvo.defaults
}
base="-vendor=SOLVI -http_port=8282"
options "$base -model=CAM1 -streams=$(streams 2)" > "$work/korvo-a.defaults"
# Board b takes its identity from the camera serial (a stand-in prtHardInfo).
options "$base -model=CAM1 -enable_ezviz=1 -streams=$(streams 16)" > "$work/korvo-b.defaults"
options "$base -model=CAMC -enable_mac=0 -streams=$(streams 2 'pa$HOME'"'"'x\y*')" \
  > "$work/korvo-c.defaults"
options "$base -model=CAM1 -streams=$(streams 16)" > "$work/korvo-d.defaults"
for b in a b c ${tls_build:+d}; do
  bash tools/board/make-image.sh -b "$([ $b = d ] && echo "$tls_build" || echo build-ci/board-musl)" \
    -o "$work" -n "root-$b" \
    -d "$work/korvo-$b.defaults" $([ $b = b ] && echo -s) $([ $b = c ] && echo -l)
  rc=$?
  if [ $rc -eq 2 ]; then
    echo "board: skipped: the armhf kernel or busybox-static package cannot be had"
    exit 0
  fi
  [ $rc -eq 0 ] || give_up "board: building the board image failed"
done
echo "board: the service: $(strings build-ci/board-musl/korvo | grep -m1 '^korvo '), $(stat -c %s build-ci/board-musl/korvo) bytes"
[ -z "$tls_build" ] ||
  echo "board: the service with pins (board d): $(stat -c %s "$tls_build/korvo") bytes"

# Everything runs in a private network namespace that ends with the driver:
# its bridge, taps and addresses go with it; qemu and the host-side programs
# are the driver's children and die with it.
timeout -s KILL 600 unshare -n /usr/bin/python3 tests/board/board_test.py \
  --kernel "$work/vmlinuz" --initrd "$work/initramfs.cpio.gz" \
  --root-a "$work/root-a.squashfs" --root-b "$work/root-b.squashfs" \
  --root-c "$work/root-c.squashfs" \
  ${tls_build:+--root-d "$work/root-d.squashfs" --keys tests/tls/keys} \
  --cloudsim build-ci/native/tools/cloudsim/korvo-cloudsim \
  --camera tools/dev/rtsp-camera.py --work "$work"
rc=$?
[ $rc -eq 137 ] && give_up "board: the board suite ran past 600 s and was stopped"
exit $rc
