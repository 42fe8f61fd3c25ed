#!/bin/sh
# Lets the kernel run arm64 executables through qemu-user, as a container
# of a foreign architecture needs: mounts binfmt_misc and registers
# qemu-aarch64 from Debian's qemu-user-static, each only when missing (as
# root). The registration's F flag opens the emulator now, so that it also
# works inside containers.
set -eu
binfmt=/proc/sys/fs/binfmt_misc
conf=/usr/lib/binfmt.d/qemu-aarch64.conf
[ -f "$conf" ] || { echo "no $conf: ./setup.sh --test installs qemu-user-static"; exit 1; }
if [ ! -e "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if [ ! -e "$binfmt/qemu-aarch64" ]; then
    cat "$conf" > "$binfmt/register"
    echo "registered qemu-aarch64"
fi
grep -q '^enabled' "$binfmt/qemu-aarch64" || { echo "qemu-aarch64 is registered but disabled"; exit 1; }
