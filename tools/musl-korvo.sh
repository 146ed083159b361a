#!/usr/bin/env bash
# Builds the service (core/, cloud/, channel/, status/, service/: all of it,
# the main program included) as C++11 against musl's headers and C library, static and
# stripped: a check that it needs nothing of glibc and nothing of the C++
# library at run time (core/cxx_support.cpp stands in for the few pieces it
# uses). Debian has no C++ library for musl, so the compiler's own C++ headers
# are used with musl's C headers; everything the service includes from them is
# inline.
#
#   tools/musl-korvo.sh BUILD_DIR OUT
#
# BUILD_DIR is a configured build tree (its generated/defaults.h holds the
# operator's defaults); OUT is the binary to write. Prints its size.
# needs-list: targets
# needs: file /usr/lib/x86_64-linux-musl/libc.a from musl-dev
# needs: file /usr/lib/x86_64-linux-musl/crt1.o from musl-dev
# needs: file /usr/include/x86_64-linux-musl/stdio.h from musl-dev
set -euo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/..}"
build=${1:?usage: $0 BUILD_DIR OUT}
out=${2:?usage: $0 BUILD_DIR OUT}
musl=/usr/lib/x86_64-linux-musl
ver=$(g++ -dumpversion)
mach=$(g++ -dumpmachine)
objs=$(mktemp -d)
trap 'rm -rf "$objs"' EXIT

# libstdc++'s configuration asks for glibc's version macro; musl has none.
flags=(-std=c++11 -pedantic -Wall -Wextra -Werror -Os -fno-exceptions -fno-rtti
       -ffunction-sections -fdata-sections -D_FILE_OFFSET_BITS=64 -DKORVO_HAVE_ACCEPT4
       '-D__GLIBC_PREREQ(a,b)=0' -nostdinc
       -isystem "/usr/include/c++/$ver" -isystem "/usr/include/$mach/c++/$ver"
       -isystem /usr/include/x86_64-linux-musl -isystem "$(g++ -print-file-name=include)"
       -I. -I"$build/generated")
for src in core/*.cpp cloud/*.cpp channel/*.cpp status/*.cpp service/*.cpp; do
  g++ "${flags[@]}" -c "$src" -o "$objs/$(echo "$src" | tr / _).o"
done
g++ -static -nostdlib -Wl,--gc-sections -o "$out" \
  "$musl/crt1.o" "$musl/crti.o" "$(g++ -print-file-name=crtbeginT.o)" "$objs"/*.o \
  -L"$musl" -lc "$(g++ -print-libgcc-file-name)" -lc \
  "$(g++ -print-file-name=crtend.o)" "$musl/crtn.o"
strip --strip-all -R .comment "$out"
echo "korvo size: x86_64 musl static stripped $(stat -c %s "$out") bytes"
