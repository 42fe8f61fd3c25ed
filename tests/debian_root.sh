#!/bin/sh
# The stock Debian 12 root file system that the tests which need one share
# (the fresh-machine test, the package repositories' test): made once by
# debootstrap (minbase: no compiler, no CMake, nothing of the machine's own
# packages), with the machine's apt sources and acquisition settings so that
# apt reaches the same mirror. Each test works in a copy of its own.
#
#   debian_root.sh make ROOT      make it (ROOT must not exist)
#   debian_root.sh copy ROOT COPY a copy of it at COPY, its own root mount
#                                 point (as on a machine), with /proc and
#                                 /dev; `debian_root.sh remove COPY` ends it
#   debian_root.sh remove ROOT    unmount and remove a root or a copy
set -eu
case ${1:-} in
make)
    root=$2
    mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2> /dev/null | head -n 1)
    mirror=${mirror:-http://deb.debian.org/debian}
    mkdir -p "$(dirname "$root")"
    debootstrap --variant=minbase bookworm "$root" "$mirror" > "$root.log" 2>&1 ||
        { tail -n 20 "$root.log"; rm -rf "$root.log" "$root"; echo "debootstrap failed"; exit 1; }
    rm -f "$root.log" "$root/etc/apt/sources.list"
    cp -r /etc/apt/sources.list.d /etc/apt/apt.conf.d "$root/etc/apt/"
    # (Not the source index that the test set-up adds: nothing there builds
    # from Debian's sources, and apt would fetch it at every update.)
    rm -f "$root/etc/apt/sources.list.d/okaygate-sources.sources"
    if [ -f /etc/apt/sources.list ]; then cp /etc/apt/sources.list "$root/etc/apt/"; fi
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    ;;
copy)
    root=$2 copy=$3
    [ -d "$root/etc/apt" ] || { echo "no Debian 12 root at $root (the debian_12_root test makes it)"; exit 1; }
    cp -a "$root" "$copy"
    mount --bind "$copy" "$copy"
    mount --make-private "$copy"
    mount -t proc proc "$copy/proc"
    mount --bind /dev "$copy/dev"
    ;;
remove)
    umount -R "$2" 2> /dev/null || true
    rm -rf "$2"
    ;;
*)
    echo "usage: debian_root.sh make ROOT | copy ROOT COPY | remove ROOT" >&2
    exit 2
    ;;
esac
