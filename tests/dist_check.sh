#!/bin/sh
# Passes when the distributed executable $1 for platform $2 is static and
# for that platform, at most 64 KiB, carries the version note for version
# $3 (readelf -n), and for arm is ARMv7 with hard float.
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
exit 0
