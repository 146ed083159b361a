#!/usr/bin/env bash
# Builds a bootable armhf board image for qemu-system-arm's "virt" machine from
# Debian's packages and korvo's install tree:
#
#   make-image.sh -b BUILD_DIR -o OUT_DIR [-d OPTIONS_FILE] [-n NAME] [-s]
#
#   BUILD_DIR     a static armhf build of korvo (made with -DCMAKE_INSTALL_PREFIX=/usr);
#                 `cmake --install` of it puts bin/korvo, the init script and
#                 the options file into the image
#   OPTIONS_FILE  replaces the installed options file (/etc/default/korvo),
#                 as an integrator sets a camera's streams
#   OUT_DIR       gets vmlinuz and NAME.cpio.gz (NAME defaults to initramfs)
#   -s            adds the stand-in camera command /usr/bin/prtHardInfo
#                 (tools/board/prtHardInfo) for -enable_ezviz=1
#
# The image: busybox-static (armhf) as /init, so BusyBox init reads
# /etc/inittab; /etc/init.d/rcS mounts /proc, /sys, /dev, loads the virtio
# network modules, brings up eth0 (address from "board_ip=A.B.C.D" on the
# kernel command line), starts syslogd and runs /etc/init.d/S* in order, where
# S90korvo is the project's init script. The console (ttyAMA0) runs
# /etc/board-agent: it prints "@@READY", then runs each line it reads with sh.
#
# Downloaded packages are kept in $KORVO_BOARD_CACHE (default
# /var/cache/korvo-board), so later runs need no download. Adds the armhf
# architecture to dpkg (and updates the package lists) when it is missing.
# Exit status 2: the kernel or busybox package cannot be had.
# needs-list: board
# needs: prog cpio from cpio
# needs: prog modinfo from kmod
# needs-list: core
# needs: prog dpkg-deb from dpkg
# needs: prog apt-get from apt
# needs: prog cmake from cmake
# needs: prog gzip from gzip
set -euo pipefail
build="" out="" defaults="" name=initramfs serial=""
while getopts "b:o:d:n:s" opt; do
  case $opt in
    b) build=$OPTARG ;;
    o) out=$OPTARG ;;
    d) defaults=$OPTARG ;;
    n) name=$OPTARG ;;
    s) serial=1 ;;
    *) exit 1 ;;
  esac
done
[ -n "$build" ] && [ -n "$out" ] || { sed -n '2,15p' "$0" >&2; exit 1; }
cache=${KORVO_BOARD_CACHE:-/var/cache/korvo-board}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$cache" "$out"
build=$(cd "$build" && pwd)
out=$(cd "$out" && pwd)

unavailable() { echo "board image: $*" >&2; exit 2; }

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
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,etc/init.d,proc,sys,dev,tmp,root,var/run,var/log,var/lib,usr/bin,usr/sbin,lib/modules}
chmod 1777 "$root/tmp"

# BusyBox: the binary only; rcS makes the applet links at boot.
dpkg-deb --fsys-tarfile "$bdeb" | tar -x -C "$root" ./bin/busybox
ln -s busybox "$root/bin/sh"
ln -s bin/busybox "$root/init"
ln -s ../bin/busybox "$root/sbin/init"

# The virtio network card's modules, each after the ones it depends on
# (the package has no modules.dep: the "depends" field of each module says).
moddir=$(ls -d "$kdir"/lib/modules/* | head -1)
order=()
add_module() {
  local m=$1 f d
  for d in "${order[@]}"; do [ "$d" = "$m" ] && return 0; done
  f=$(find "$moddir" -name "$m.ko" | head -1)
  [ -n "$f" ] || unavailable "module $m is not in $(basename "$kdeb")"
  for d in $(modinfo -F depends "$f" | tr ',' ' '); do add_module "$d"; done
  cp "$f" "$root/lib/modules/$m.ko"
  order+=("$m")
}
for m in virtio_mmio virtio_net; do add_module "$m"; done
printf '%s\n' "${order[@]}" > "$root/etc/modules"

# korvo as an integrator installs it, and the camera's options.
DESTDIR="$root" cmake --install "$build" >/dev/null
[ -x "$root/usr/bin/korvo" ] || { echo "board image: $build has no korvo installed to /usr/bin" >&2; exit 1; }
[ -z "$defaults" ] || cp "$defaults" "$root/etc/default/korvo"
ln -s korvo "$root/etc/init.d/S90korvo"
[ -z "$serial" ] || install -m 0755 "$here/prtHardInfo" "$root/usr/bin/prtHardInfo"

cp "$here/inittab" "$root/etc/inittab"
install -m 0755 "$here/rcS" "$root/etc/init.d/rcS"
install -m 0755 "$here/board-agent" "$root/etc/board-agent"
echo board > "$root/etc/hostname"
echo "root:x:0:0:root:/root:/bin/sh" > "$root/etc/passwd"
echo "root:x:0:" > "$root/etc/group"

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --owner=0:0 --quiet) |
  gzip -1 > "$out/$name.cpio.gz"
echo "board image: $out/vmlinuz ($(basename "$kdeb" .deb)), $out/$name.cpio.gz" \
  "($(stat -c %s "$out/$name.cpio.gz") bytes; modules ${order[*]})"
