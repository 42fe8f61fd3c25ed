#!/bin/sh
# Passes when every executable size that the footprint page and the README
# list is the size that this build gives (builds are reproducible, so the
# figures cannot go stale unnoticed): each architecture's okaygate and
# okaygate-ready, okaygate's row of the programs table, and the README's
# "about N KiB". When one is not, it shows the lines that differ and the
# command that writes them again.
#
#   listed_sizes.sh SOURCE_DIR BUILD_DIR
set -eu
source=$1 build=$2
sizes=$source/bench/sizes.sh
failed=0
for file in docs/footprint.md README.md; do
    expected=$("$sizes" "$build" --page "$source/$file") || exit 1
    if ! echo "$expected" | diff -u --label "$file (as listed)" --label "$file (as built)" "$source/$file" -; then
        failed=1
    fi
done
grep -q '^| okaygate | [0-9]* KiB |' "$source/docs/footprint.md" || { echo "docs/footprint.md: no row of okaygate in the programs table"; failed=1; }
grep -q '^| architecture | okaygate | okaygate-ready |$' "$source/docs/footprint.md" || { echo "docs/footprint.md: no architecture table"; failed=1; }
grep -q 'of about [0-9]* KiB' "$source/README.md" || { echo "README.md: no size of okaygate (of about N KiB)"; failed=1; }
if [ "$failed" != 0 ]; then
    echo "the sizes listed are not this build's: cmake --build $build --target footprint-sizes writes them again"
    exit 1
fi
echo "the $("$sizes" "$build" | tail -n +3 | wc -l) architectures' and okaygate's sizes are the page's and the README's"
