#!/bin/sh
# Builds musl for an architecture that Debian packages no musl for, from
# Debian's own source package (the upstream release with Debian's patches):
# the version of this machine's musl-dev, so that every architecture's musl
# is the same, fetched by apt from the source index that ./setup.sh --test
# adds, and checked by apt against that signed index as any package is.
# Static only, installed into PREFIX with its musl-gcc.specs; the Debian
# version it was built from is in PREFIX/debian-version (for the SBOM).
# Nothing of the build's folders ends up in the library, so that two
# builds give the same files.
#
#   cmake/musl-from-source.sh WORK_DIR PREFIX TARGET CROSS_COMPILE
#   (e.g. build/musl-riscv64 build/musl-riscv64/prefix riscv64-linux-musl riscv64-linux-gnu-)
set -eu
work=$1 prefix=$2 target=$3 cross=$4
version=$(dpkg-query -W -f '${Version}' "musl-dev:$(dpkg --print-architecture)" 2> /dev/null) ||
    { echo "musl-from-source: musl-dev is not installed (./setup.sh)" >&2; exit 1; }
rm -rf "$work/source" "$prefix"
mkdir -p "$work/source"
(cd "$work/source" && apt-get source -qq "musl=$version" > "$work/source.log" 2>&1) || {
    cat "$work/source.log" >&2
    echo "musl-from-source: apt-get source musl=$version failed: Debian's source index is needed (./setup.sh --test adds it)" >&2
    exit 1
}
source=$(find "$work/source" -mindepth 1 -maxdepth 1 -type d -name 'musl-*')
cd "$source"
log=$work/build.log
fail() { tail -n 30 "$log" >&2; echo "musl-from-source: $1 failed (all of it in $log)" >&2; exit 1; }
./configure --target="$target" --prefix="$prefix" --disable-shared CROSS_COMPILE="$cross" \
    CFLAGS="-ffile-prefix-map=$source=musl-$version" > "$log" 2>&1 || fail configure
# One job more than there are processors, from a clean environment: the
# outer make's job server is not passed down.
env -u MAKEFLAGS -u MFLAGS make -j"$(($(nproc) + 1))" >> "$log" 2>&1 || fail make
env -u MAKEFLAGS -u MFLAGS make install >> "$log" 2>&1 || fail "make install"
echo "$version" > "$prefix/debian-version"
echo "musl-from-source: musl $version (Debian's source package) for $target in $prefix"
