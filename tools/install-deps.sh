#!/usr/bin/env bash
# Installs every Debian package the build and the tests need: the union of
# tools/deps/*.txt (one package a line, '#' starts a comment). A package named
# with its architecture (musl-dev:armhf) is another architecture's: that
# architecture is added to dpkg first (dpkg --add-architecture) and the
# package lists are read again. The lists name musl-dev:armhf, :armel,
# :mipsel and :arm64, so on a new machine this is
# dpkg --add-architecture armhf armel mipsel arm64, one at a time.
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
