#!/bin/sh
# Passes when $1 is one self-contained executable for the platform $2 (a
# name of cmake/platforms.txt; default amd64): its ELF machine the table's,
# no program interpreter and no shared library needed.
set -u
platform=${2:-amd64}
platforms_file=$(dirname "$0")/../cmake/platforms.txt
# shellcheck source=cmake/platforms.sh
. "$(dirname "$0")/../cmake/platforms.sh"
machine=$(platform "$platform" elf) || exit 1
machine=${machine%+*}
headers=$(readelf -hlW "$1") || exit 1
# e_machine, in the file's byte order (EI_DATA: 1 little-endian, 2 big).
byte() { od -An -tu1 -j"$1" -N1 -- "$2" | tr -d ' '; }
if [ "$(byte 5 "$1")" = 2 ]; then
    found=$(($(byte 18 "$1") * 256 + $(byte 19 "$1")))
else
    found=$(($(byte 19 "$1") * 256 + $(byte 18 "$1")))
fi
[ "$found" = "$machine" ] || { echo "$1: not for $platform (ELF machine $found, not $machine)"; echo "$headers" | grep Machine; exit 1; }
echo "$headers" | grep -q 'program interpreter' && { echo "$1: has a program interpreter"; exit 1; }
readelf -d "$1" | grep -q NEEDED && { echo "$1: needs shared libraries"; exit 1; }
exit 0
