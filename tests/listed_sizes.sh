#!/bin/sh
# Passes when every executable size that the footprint page lists is the size that
# this build gives (builds are reproducible, so the figures cannot go
# stale unnoticed): each architecture's okaygate and okaygate-ready, and
# okaygate's row of the programs table.
#
#   listed_sizes.sh docs/footprint.md BUILD_DIR
set -eu
readme=$1 build=$2
platforms_file=$(dirname "$0")/../cmake/platforms.txt
# shellcheck source=cmake/platforms.sh
. "$(dirname "$0")/../cmake/platforms.sh"
failed=0
rows=0
for platform in $(platforms); do
    row=$(grep "^| $platform | [0-9]* bytes | [0-9]* bytes |$" "$readme") || { echo "no row for $platform"; failed=1; continue; }
    rows=$((rows + 1))
    listed=$(echo "$row" | tr -d '|' | awk '{ print $2, $4 }')
    built="$(stat -c %s "$build/dist/okaygate-linux-$platform") $(stat -c %s "$build/dist/okaygate-ready-linux-$platform")"
    [ "$listed" = "$built" ] || { echo "$platform: the page lists $listed bytes, the build gives $built"; failed=1; }
done
listed=$(sed -n 's/^| okaygate | \([0-9]*\) KiB |.*/\1/p' "$readme")
built=$(($(stat -c %s "$build/okaygate") / 1024))
[ "$listed" = "$built" ] || { echo "okaygate: the page lists ${listed:-no} KiB, the build gives $built KiB"; failed=1; }
[ "$failed" = 0 ] && echo "the $rows architectures' and okaygate's sizes are the page's"
exit "$failed"
