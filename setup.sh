#!/bin/sh
# Installs what building okaygate needs, and with --test what its tests need
# too, from Debian's packages, only where missing. The build itself never
# installs anything; this is the one place that does.
#
#   ./setup.sh           build: musl-tools (musl is okaygate's C library)
#   ./setup.sh --test    also: podman and runc (container tests), strace
#                        (footprint benchmark)
set -eu
PATH=$PATH:/usr/sbin:/sbin

packages="musl-tools"
[ "${1:-}" = --test ] && packages="$packages podman runc strace"

missing=""
for package in $packages; do
    dpkg-query -W -f '${Status}\n' "$package" 2> /dev/null | grep -q '^install ok installed$' ||
        missing="$missing $package"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
    echo "setup.sh: missing:$missing. As root: apt-get install$missing" >&2
    exit 1
fi
echo "setup.sh: installing$missing" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing > /dev/null
