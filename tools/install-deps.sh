#!/usr/bin/env bash
# Installs every Debian package the build and the tests need: the union of
# tools/deps/*.txt (one package a line, '#' starts a comment). A package named
# with its architecture (musl-dev:armhf) is another architecture's: that
# architecture is added to dpkg first (dpkg --add-architecture) and the
# package lists are read again. The lists name musl-dev:armhf, :armel,
# :mipsel and :arm64, so on a new machine this is
# dpkg --add-architecture armhf armel mipsel arm64, one at a time.
#
# Then the TLS library's source (cmake/bearssl.cmake): Debian's source
# package bearssl, fetched by apt-get source (from the package index that apt
# checks against the archive's signature; a source entry, deb-src, is added
# beside each Debian entry of the machine when there is none) into
# KORVO_SRC_CACHE (default /var/cache/korvo-src), and unpacked there by
# dpkg-source, which checks the archives against the package's description.
# Every build of the tree compiles it from there, for its own target.
# needs-list: tls
# needs: prog dpkg-source from dpkg-dev
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pkgs=$(cat "$here"/deps/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
native=$(dpkg --print-architecture)
added=""
for arch in $(printf '%s\n' $pkgs | sed -n 's/^[^:]*:\([a-z0-9]*\)$/\1/p' | sort -u); do
  if [ "$arch" != "$native" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
    added="$added $arch"
  fi
done
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing${added:+ (architectures added:$added)}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi

# The TLS library's source, once per machine.
bearssl_version=0.6+dfsg.1-3
src_cache=${KORVO_SRC_CACHE:-/var/cache/korvo-src}
if [ ! -f "$src_cache/bearssl/inc/bearssl.h" ]; then
  if [ -z "$(apt-cache showsrc bearssl 2>/dev/null)" ]; then
    # Source entries mirroring the binary ones (deb822 files and one-line lists).
    src_list=/etc/apt/sources.list.d/korvo-deb-src.sources
    : >"$src_list.new"
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -e "$f" ] && [ "$f" != "$src_list" ] || continue
      grep -q '^Types:.*\bdeb\b' "$f" || continue
      sed 's/^Types:.*$/Types: deb-src/' "$f" >>"$src_list.new"
      echo >>"$src_list.new"
    done
    if [ -s "$src_list.new" ]; then
      mv "$src_list.new" "$src_list"
    else
      rm -f "$src_list.new"
      grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        sed 's/^deb /deb-src /' >/etc/apt/sources.list.d/korvo-deb-src.list
    fi
    apt-get update -qq
  fi
  mkdir -p "$src_cache"
  rm -rf "$src_cache/bearssl"
  (cd "$src_cache" && apt-get source -qq --download-only "bearssl=$bearssl_version" &&
    dpkg-source -x "bearssl_$bearssl_version.dsc" bearssl)
  test -f "$src_cache/bearssl/inc/bearssl.h"
  echo "TLS library source: $src_cache/bearssl (bearssl $bearssl_version)"
fi
