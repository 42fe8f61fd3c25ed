#!/bin/bash
# The size of every architecture's executables (the dist target) and of
# this machine's image (the image target), where they were built.
#
#   bench/artifacts.sh [--quick] [path/to/okaygate]
# shellcheck source=SCRIPTDIR/common.sh
source "$(dirname "$0")/common.sh"

# Every architecture's executable (the dist target) and this machine's
# image (the image target), where they were built.
if ls "$built"/dist/okaygate-linux-* > /dev/null 2>&1; then
    "$bench/sizes.sh" "$built" || echo "(not every architecture's: cmake --build build --target dist)"
fi
if command -v podman > /dev/null && podman image exists localhost/okaygate:latest 2> /dev/null; then
    echo
    echo "Image localhost/okaygate:latest: $(podman image inspect --format '{{.Size}}' localhost/okaygate:latest) bytes (podman's size)"
fi

