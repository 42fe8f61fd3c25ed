#!/bin/sh
# Passes when installing the build in $1 into an empty prefix leaves exactly
# the executable and its ready probe, their manual pages and the licence.
set -eu
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" > /dev/null
installed=$(cd "$prefix" && find . -type f | sort)
expected=$(printf '%s\n' ./bin/okaygate ./bin/okaygate-ready ./share/doc/okaygate/LICENSE ./share/man/man8/okaygate-ready.8.gz \
    ./share/man/man8/okaygate.8.gz)
if [ "$installed" != "$expected" ]; then
    printf 'installed:\n%s\nexpected:\n%s\n' "$installed" "$expected"
    exit 1
fi
[ -x "$prefix/bin/okaygate" ] || { echo "bin/okaygate is not executable"; exit 1; }
