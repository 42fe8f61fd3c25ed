#!/bin/sh
# Passes when the distributed executable $1 for platform $2 is static and
# for that platform, at most 64 KiB, carries the version note for version
# $3 (readelf -n), for arm is ARMv7 with hard float, for armv5 ARMv5TE with
# soft float, and for mips64le and riscv64 64-bit and little-endian.
set -u
here=$(dirname "$0")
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
case $2 in mips64le | riscv64)
    readelf -h "$1" | grep -q 'Class: *ELF64$' || { echo "not 64-bit"; exit 1; }
    readelf -h "$1" | grep -q 'Data: *.*little endian$' || { echo "not little-endian"; exit 1; }
esac
exit 0
