#!/bin/sh
# Passes when every list of platforms in the documentation, the manual
# pages, the RPM's description and the newest entry of CHANGELOG.md names
# every platform of cmake/platforms.txt. A
# paragraph, a list's item or a table is taken for a list of one of the
# table's columns (okaygate's names, GNU triples, Debian's or RPM's
# architectures, OCI platforms, compiler packages) when it names more than
# half of that column's values, and among them at least half (and one) of
# those that only that column has (arm and armv5 of the names; armhf,
# ppc64el, i386 and armel of Debian's...): it must then name every value of
# the column. A value is named as a word of its own: with
# no letter, digit, _, + or - on either side (so arm64 in musl-dev:arm64,
# not in g++-aarch64-linux-gnu's aarch64).
#
# And when every platform has its toolchain description,
# cmake/toolchains/linux-NAME.cmake, whose compiler and emulator are the
# table's (TRIPLE-g++; the qemu column's words), and there is none of a
# platform that the table does not have.
#
#   platform_lists.sh SOURCE_DIR
set -eu
source=$1
platforms_file=$source/cmake/platforms.txt
# shellcheck source=cmake/platforms.sh
. "$source/cmake/platforms.sh"
columns="name triple debian rpm oci cross"
# Each column's values, a line each: COLUMN VALUE PLATFORM.
values=$(for column in $columns; do
    for platform in $(platforms); do
        for value in $(platform "$platform" "$column" | tr ',' ' '); do echo "$column $value $platform"; done
    done
done)
cd "$source"
failed=0
for platform in $(platforms); do
    file=cmake/toolchains/linux-$platform.cmake
    [ -f "$file" ] || { echo "$file is missing: $platform's toolchain description"; failed=1; continue; }
    for line in "set(CMAKE_CXX_COMPILER $(platform "$platform" triple)-g++)" \
        "set(CMAKE_CROSSCOMPILING_EMULATOR $(platform "$platform" qemu | tr ',' ' '))"; do
        grep -qxF "$line" "$file" || { echo "$file: not the table's line $line"; failed=1; }
    done
done
for file in cmake/toolchains/linux-*.cmake; do
    name=${file#cmake/toolchains/linux-}
    platform "${name%.cmake}" name > /dev/null || failed=1
done
files=$(git ls-files '*.md' '*.8.in' 'cmake/rpm/*.rpmbuild' | grep -v '^tests/sbom/' | sort -u)
[ -n "$files" ] || { echo "no documentation found in $source"; exit 1; }
# shellcheck disable=SC2086 # the files' names, a word each (none has a space)
echo "$values" | awk -v failed="$failed" -v columns="$columns" '
    function named(text, value,    at, before, after) {
        while ((at = index(text, value)) > 0) {
            before = at == 1 ? "" : substr(text, at - 1, 1)
            after = substr(text, at + length(value), 1)
            if (before !~ /[A-Za-z0-9_+-]/ && after !~ /[A-Za-z0-9_+-]/) return 1
            text = substr(text, at + length(value))
        }
        return 0
    }
    function check(    c, column, v, count, total, own, owned, missing) {
        if (paragraph == "") return
        for (c = 1; c <= ncolumns; ++c) {
            column = column_names[c]
            count = 0; total = 0; own = 0; owned = 0; missing = ""
            for (v = 1; v <= nvalues[column]; ++v) {
                ++total
                if (only[column, v]) ++owned
                if (named(paragraph, value[column, v])) {
                    ++count
                    if (only[column, v]) ++own
                } else missing = missing " " value[column, v] " (" owner[column, v] ")"
            }
            if (count * 2 > total && own * 2 >= owned && own > 0 && count < total) {
                printf "%s:%d: names %d of the %d %s values of cmake/platforms.txt; add:%s\n", file, start, count, total, column, missing
                ++failed
            }
            if (count == total) ++lists
        }
        paragraph = ""
    }
    FILENAME == "-" { nvalues[$1]++; value[$1, nvalues[$1]] = $2; owner[$1, nvalues[$1]] = $3; columns_of[$2] = columns_of[$2] " " $1; next }
    # Of the changelog, the newest entry alone: the others say what was.
    FILENAME == "CHANGELOG.md" && /^## / && ++releases > 1 { check(); skip = 1 }
    skip && FNR != 1 { next }
    FNR == 1 {
        skip = 0
        check()
        file = FILENAME
        # The values that only their column has.
        if (!marked) for (c = 1; c <= ncolumns; ++c) for (v = 1; v <= nvalues[column_names[c]]; ++v)
            only[column_names[c], v] = columns_of[value[column_names[c], v]] == " " column_names[c]
        marked = 1
    }
    # A blank line, a heading, a list item, a roff request and the start
    # or end of a table begin another paragraph.
    /^[[:space:]]*$/ { check(); table = 0; next }
    /^#/ || /^[[:space:]]*([-*]|[0-9]+\.)[[:space:]]/ || /^\./ { check() }
    { if ((/^\|/ ? 1 : 0) != table) { check(); table = !table } }
    { if (paragraph == "") start = FNR; paragraph = paragraph " " $0 }
    BEGIN { ncolumns = split(columns, column_names, " ") }
    END {
        check()
        if (failed) exit 1
        printf "every one of the %d lists of platforms names all of them, and each toolchain description is the table'"'"'s\n", lists
    }' - $files
