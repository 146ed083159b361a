#!/usr/bin/env bash
# Builds the disks of an armhf test board for qemu-system-arm's "virt"
# machine, laid out as camera firmware is, from Debian's packages and korvo's
# install tree:
#
#   make-image.sh -b BUILD_DIR -o OUT_DIR [-d OPTIONS_FILE] [-n NAME] [-s] [-l]
#
#   BUILD_DIR     a static armhf build of korvo (made with -DCMAKE_INSTALL_PREFIX=/usr);
#                 `cmake --install` of it puts bin/korvo, the init script, the
#                 options file and /etc/korvo into the root file system
#   OPTIONS_FILE  replaces the installed options file (/etc/default/korvo),
#                 as an integrator sets a camera's streams
#   OUT_DIR       gets vmlinuz, initramfs.cpio.gz (the boot stage, the same
#                 for every board) and NAME.squashfs (the root; NAME defaults
#                 to root); board-packages there names the package files used,
#                 for the next boards made into the same OUT_DIR
#   -s            adds the stand-in camera command /usr/bin/prtHardInfo
#                 (tools/board/prtHardInfo) for -enable_ezviz=1
#   -l            per-device options: OPTIONS_FILE goes to /etc/korvo.device
#                 (the camera's own settings store, in this stand-in) and
#                 /etc/default/korvo is a link to /var/korvo/options, which
#                 rcS writes from it at every boot
#
# The boot: the initramfs's /init (tools/board/init) loads the virtio block
# and squashfs modules, mounts the squashfs disk read-only and switches to it;
# BusyBox init reads /etc/inittab; /etc/init.d/rcS mounts /proc, /sys, /dev,
# tmpfs on /tmp and /var, loads the network and ext4 modules, brings up eth0
# (address from "board_ip=A.B.C.D" on the kernel command line), starts syslogd
# with a small ring buffer, runs /etc/init.d/S* in order (S90korvo is the
# project's init script) and only then, "data_delay=N" seconds later, mounts
# the ext4 data disk (label korvo-data) on /data. The configuration directory
# /etc/korvo holds two links: cloud.id to /data/korvo/cloud.id, status.cloud to
# /var/korvo/status.cloud (rcS makes /var/korvo, root's alone, at every boot:
# the status file and the options hold camera passwords). The root has no
# /var/run. The console (ttyAMA0) runs
# /etc/board-agent: it prints "@@READY", then runs each line it reads with sh.
#
# Downloaded packages are kept in $KORVO_BOARD_CACHE (default
# /var/cache/korvo-board), so later runs need no download. Adds the armhf
# architecture to dpkg (and updates the package lists) when it is missing.
# Exit status 2: the kernel or busybox package cannot be had.
# needs-list: board
# needs: prog cpio from cpio
# needs: prog modinfo from kmod
# needs: prog mksquashfs from squashfs-tools
# needs: file /usr/bin/python3 from python3
# needs-list: arm
# needs: prog qemu-arm from qemu-user
# needs-list: core
# needs: prog dpkg-deb from dpkg
# needs: prog apt-get from apt
# needs: prog cmake from cmake
# needs: prog gzip from gzip
set -euo pipefail
build="" out="" defaults="" name=root serial="" device=""
while getopts "b:o:d:n:sl" opt; do
  case $opt in
    b) build=$OPTARG ;;
    o) out=$OPTARG ;;
    d) defaults=$OPTARG ;;
    n) name=$OPTARG ;;
    s) serial=1 ;;
    l) device=1 ;;
    *) exit 1 ;;
  esac
done
[ -n "$build" ] && [ -n "$out" ] || { sed -n '2,26p' "$0" >&2; exit 1; }
cache=${KORVO_BOARD_CACHE:-/var/cache/korvo-board}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$cache" "$out"
build=$(cd "$build" && pwd)
out=$(cd "$out" && pwd)

unavailable() { echo "board image: $*" >&2; exit 2; }

# The package files, found (and downloaded) once per OUT_DIR: later calls
# for the other boards read them from OUT_DIR/board-packages (apt-cache
# look-ups take seconds each).
if [ -f "$out/board-packages" ]; then
  { read -r kdeb; read -r bdeb; } < "$out/board-packages"
else
  # The armhf package lists.
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
    apt-get update -qq || true
  fi
  if ! apt-cache show busybox-static:armhf >/dev/null 2>&1; then
    apt-get update -qq || true
  fi

  # The package file of $1 (an armhf package name) in the cache, downloaded when
  # missing. A package that cannot be had falls back on the newest cached one.
  fetch() {
    local pkg=$1 ver file
    ver=$(apt-cache policy "$pkg:armhf" 2>/dev/null | sed -n 's/^ *Candidate: //p')
    if [ -n "$ver" ] && [ "$ver" != "(none)" ]; then
      file=$(ls "$cache/${pkg}_"*"_armhf.deb" 2>/dev/null |
        while read -r f; do
          [ "$(dpkg-deb -f "$f" Version)" = "$ver" ] && echo "$f"
        done | head -1)
      if [ -z "$file" ]; then
        (cd "$cache" && apt-get download -qq "$pkg:armhf=$ver" 2>/dev/null) >&2 || true
      fi
    fi
    ls -t "$cache/${pkg}_"*"_armhf.deb" 2>/dev/null | head -1
  }

  # The kernel: the package the armmp meta package names now.
  kpkg=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*-armmp\)\(:armhf\)\{0,1\}$/\1/p' | head -1)
  if [ -z "$kpkg" ]; then
    # No package lists: a cached kernel still does.
    kdeb=$(ls -t "$cache"/linux-image-*-armmp_*_armhf.deb 2>/dev/null | head -1)
  else
    kdeb=$(fetch "$kpkg")
  fi
  [ -n "$kdeb" ] || unavailable "no armhf armmp kernel package (linux-image-armmp:armhf) could be had"
  bdeb=$(fetch busybox-static)
  [ -n "$bdeb" ] || unavailable "busybox-static:armhf could not be had"

  printf '%s\n%s\n' "$kdeb" "$bdeb" > "$out/board-packages"
fi

# Kernel and modules, unpacked once per package file.
kdir="$cache/$(basename "$kdeb" .deb)"
if [ ! -f "$kdir/done" ]; then
  rm -rf "$kdir" "$kdir.tmp"
  mkdir -p "$kdir.tmp"
  dpkg-deb -x "$kdeb" "$kdir.tmp"
  mv "$kdir.tmp" "$kdir"
  touch "$kdir/done"
fi
cp "$(ls "$kdir"/boot/vmlinuz-* | head -1)" "$out/vmlinuz"

root=$(mktemp -d)
boot=$(mktemp -d)
trap 'rm -rf "$root" "$boot"' EXIT

# Kernel modules, each after the ones it depends on (the package has no
# modules.dep: the "depends" field of each module says), into $1/lib/modules
# and their order into $1/etc/modules.
moddir=$(ls -d "$kdir"/lib/modules/* | head -1)
install_modules() {
  local dest=$1 m
  shift
  order=()
  mkdir -p "$dest/lib/modules" "$dest/etc"
  for m in "$@"; do add_module "$dest" "$m"; done
  printf '%s\n' "${order[@]}" > "$dest/etc/modules"
}
add_module() {
  local dest=$1 m=$2 f d
  for d in "${order[@]}"; do [ "$d" = "$m" ] && return 0; done
  f=$(find "$moddir" -name "$m.ko" | head -1)
  [ -n "$f" ] || unavailable "module $m is not in $(basename "$kdeb")"
  for d in $(modinfo -F depends "$f" | tr ',' ' '); do add_module "$dest" "$d"; done
  cp "$f" "$dest/lib/modules/$m.ko"
  order+=("$m")
}

# The boot stage: BusyBox as /init's shell, the modules that reach the root.
mkdir -p "$boot"/{bin,proc,dev,newroot}
dpkg-deb --fsys-tarfile "$bdeb" | tar -x -C "$boot" ./bin/busybox
install -m 0755 "$here/init" "$boot/init"
install_modules "$boot" virtio_mmio virtio_blk squashfs
bootmods="${order[*]}"
(cd "$boot" && find . | LC_ALL=C sort | cpio -o -H newc --owner=0:0 --quiet) |
  gzip -9 > "$out/initramfs.cpio.gz"

# The root: BusyBox with its applet links made here (the root is read-only
# at run time), as the list of the armhf binary itself says.
mkdir -p "$root"/{bin,sbin,etc/init.d,proc,sys,dev,tmp,var,data,root,usr/bin,usr/sbin}
dpkg-deb --fsys-tarfile "$bdeb" | tar -x -C "$root" ./bin/busybox
applets=$(qemu-arm "$root/bin/busybox" --list-full) ||
  { echo "board image: cannot list the applets of busybox-static:armhf" >&2; exit 1; }
# Relative links, one ../ per directory of the applet's path.
echo "$applets" | /usr/bin/python3 -c '
import os, sys
root = sys.argv[1]
for a in sys.stdin.read().split():
    path = os.path.join(root, a)
    if not os.path.lexists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink("../" * a.count("/") + "bin/busybox", path)
' "$root"
[ -L "$root/sbin/init" ] || { echo "board image: busybox has no init applet" >&2; exit 1; }
install_modules "$root" virtio_net ext4 crc32c_generic
rootmods="${order[*]}"

# korvo as an integrator installs it, and the camera's options.
DESTDIR="$root" cmake --install "$build" >/dev/null
[ -x "$root/usr/bin/korvo" ] || { echo "board image: $build has no korvo installed to /usr/bin" >&2; exit 1; }
if [ -n "$device" ]; then
  cp "$defaults" "$root/etc/korvo.device"
  ln -sf /var/korvo/options "$root/etc/default/korvo"
elif [ -n "$defaults" ]; then
  cp "$defaults" "$root/etc/default/korvo"
fi
ln -s korvo "$root/etc/init.d/S90korvo"
# The state: the identifier on the data partition, the status file in RAM, in
# a directory only root can use.
ln -s /data/korvo/cloud.id "$root/etc/korvo/cloud.id"
ln -s /var/korvo/status.cloud "$root/etc/korvo/status.cloud"
[ -z "$serial" ] || install -m 0755 "$here/prtHardInfo" "$root/usr/bin/prtHardInfo"

cp "$here/inittab" "$root/etc/inittab"
install -m 0755 "$here/rcS" "$root/etc/init.d/rcS"
install -m 0755 "$here/board-agent" "$root/etc/board-agent"
echo board > "$root/etc/hostname"
echo "root:x:0:0:root:/root:/bin/sh" > "$root/etc/passwd"
echo "root:x:0:" > "$root/etc/group"
chmod 1777 "$root/tmp"

rm -f "$out/$name.squashfs"
mksquashfs "$root" "$out/$name.squashfs" -comp xz -all-root -noappend -quiet >/dev/null
echo "board image: $out/vmlinuz ($(basename "$kdeb" .deb)), $out/initramfs.cpio.gz" \
  "($(stat -c %s "$out/initramfs.cpio.gz") bytes; modules $bootmods)," \
  "$out/$name.squashfs ($(stat -c %s "$out/$name.squashfs") bytes; modules $rootmods)"
