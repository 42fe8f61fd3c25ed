#!/bin/sh
# Passes when the distributed executable $1 for platform $2 is static and
# for that platform, at most 64 KiB, carries the version note for version
# $3 (readelf -n), of the word size and byte order of cmake/platforms.txt,
# and for arm is ARMv7 with hard float, for armv5 ARMv5TE with soft float.
set -u
here=$(dirname "$0")
platforms_file=$here/../cmake/platforms.txt
# shellcheck source=cmake/platforms.sh
. "$here/../cmake/platforms.sh"
"$here/is_static.sh" "$1" "$2" || exit 1
size=$(stat -c %s "$1")
echo "$1: $size bytes"
[ "$size" -le 65536 ] || { echo "larger than 64 KiB"; exit 1; }
# Version "-": a program without the note (the ready probe).
if [ "$3" != - ]; then
note=$(readelf -n "$1" | grep 'Packaging Metadata:')
echo "$note"
expected="{\"type\":\"bin\",\"name\":\"okaygate\",\"version\":\"$3\",\"architecture\":\"$2\"}"
[ "$note" = "    Packaging Metadata: $expected" ] || { echo "expected the note $expected"; exit 1; }
fi
if [ "$2" = arm ]; then
    attributes=$(readelf -A "$1")
    echo "$attributes" | grep -q 'Tag_CPU_arch: v7' || { echo "not ARMv7"; exit 1; }
    echo "$attributes" | grep -q 'Tag_ABI_VFP_args: VFP registers' || { echo "not hard float"; exit 1; }
fi
if [ "$2" = armv5 ]; then
    readelf -A "$1" | grep -q 'Tag_CPU_arch: v5TE$' || { echo "not ARMv5TE"; exit 1; }
    readelf -h "$1" | grep -q 'Flags:.*Version5 EABI, soft-float ABI' || { echo "not EABI with soft float"; exit 1; }
fi
bits=$(platform "$2" bits) endian=$(platform "$2" endian) || exit 1
readelf -h "$1" | grep -q "Class: *ELF$bits\$" || { echo "not $bits-bit"; exit 1; }
readelf -h "$1" | grep -q "Data: *.*$endian endian\$" || { echo "not $endian-endian"; exit 1; }
exit 0
