#!/bin/sh
# The sizes of the executables, from a build: every architecture's okaygate
# and okaygate-ready (the dist target), and this machine's okaygate in KiB.
# With no option, prints the architecture table. Reads and writes no other
# figure: the rest of the footprint page is bench/footprint.sh's.
#
#   bench/sizes.sh BUILD_DIR                   the architecture table
#   bench/sizes.sh BUILD_DIR --page FILE       FILE (docs/footprint.md or README.md)
#                                              with its sizes made again from the build
#   bench/sizes.sh BUILD_DIR --write SOURCE_DIR  rewrites them in place in both
#
# The sizes in the pages: the architecture table (from its header to its
# last row), okaygate's row of the programs table ("| okaygate | N KiB |")
# and the README's "of about N KiB".
set -eu
build=$1
here=$(dirname "$0")
platforms_file=$here/../cmake/platforms.txt
# shellcheck source=cmake/platforms.sh
. "$here/../cmake/platforms.sh"
size() { stat -c %s "$1" 2> /dev/null || { echo "sizes.sh: $1 is missing (cmake --build $build)" >&2; return 1; }; }

table() {
    echo "| architecture | okaygate | okaygate-ready |"
    echo "|---|---:|---:|"
    for platform in $(platforms | LC_ALL=C sort); do
        okaygate=$(size "$build/dist/okaygate-linux-$platform") || return 1
        ready=$(size "$build/dist/okaygate-ready-linux-$platform") || return 1
        echo "| $platform | $okaygate bytes | $ready bytes |"
    done
}

# FILE with the sizes made again.
page() {
    rows=$(table) || return 1
    bytes=$(size "$build/okaygate") || return 1
    kib=$((bytes / 1024))
    in_table=false
    while IFS= read -r line; do
        case $in_table:$line in
        *:"| architecture | okaygate | okaygate-ready |") in_table=true; echo "$rows" ;;
        true:"|"*) ;;
        *)
            in_table=false
            printf '%s\n' "$line" | sed -e "s/^| okaygate | [0-9]* KiB |/| okaygate | $kib KiB |/" \
                -e "s/of about [0-9]* KiB/of about $kib KiB/"
            ;;
        esac
    done < "$1"
}

case ${2:-} in
"") table ;;
--page) page "$3" ;;
--write)
    for file in "$3/docs/footprint.md" "$3/README.md"; do
        page "$file" > "$file.new" || { rm -f "$file.new"; exit 1; }
        if cmp -s "$file" "$file.new"; then rm "$file.new"; else mv "$file.new" "$file" && echo "sizes.sh: wrote $file"; fi
    done
    ;;
*) echo "sizes.sh: unknown option $2" >&2; exit 1 ;;
esac
