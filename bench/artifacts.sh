#!/bin/bash
# The size of every architecture's executables (the dist target) and of
# this machine's image (the image target), where they were built.
#
#   bench/artifacts.sh [--quick] [path/to/okaygate]
# shellcheck source=SCRIPTDIR/common.sh
source "$(dirname "$0")/common.sh"

# Every architecture's executable (the dist target) and this machine's
# image (the image target), where they were built.
dist=$built/dist
if ls "$dist"/okaygate-linux-* > /dev/null 2>&1; then
    echo "| architecture | okaygate | okaygate-ready |"
    echo "|---|---:|---:|"
    for file in "$dist"/okaygate-linux-*; do
        platform=${file##*-linux-}
        probe=$dist/okaygate-ready-linux-$platform
        echo "| $platform | $(stat -c %s "$file") bytes | $([ -f "$probe" ] && stat -c %s "$probe" || echo ?) bytes |"
    done
fi
if command -v podman > /dev/null && podman image exists localhost/okaygate:latest 2> /dev/null; then
    echo
    echo "Image localhost/okaygate:latest: $(podman image inspect --format '{{.Size}}' localhost/okaygate:latest) bytes (podman's size)"
fi

