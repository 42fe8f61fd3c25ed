#!/bin/sh
# Writes CHANGELOG.md, the project's one changelog, in Debian's format (the
# package's changelog, by MAINTAINER), or as the RPM's recipe RECIPE with
# the changelog in RPM's format after its closing %changelog line (by its
# Packager, of its Release): an entry per release, newest first, each item
# of an entry as an item of its own. A release's heading is
# "## VERSION (YYYY-MM-DD)"; an item starts with "- " and goes on in lines
# indented by two spaces. Fails, naming the line, on anything else after
# the first heading, on an entry without an item, on a version given twice
# and on dates out of order.
#
#   cmake/changelog.sh debian CHANGELOG.md "NAME <EMAIL>"
#   cmake/changelog.sh rpm CHANGELOG.md RECIPE
set -eu
format=$1 changelog=$2
case $format in
debian) maintainer=$3 ;;
rpm)
    recipe=$3
    maintainer=$(sed -n 's/^Packager: *//p' "$recipe")
    release=$(sed -n 's/^Release: *//p' "$recipe")
    [ "$(tail -n 1 "$recipe")" = %changelog ] || { echo "changelog.sh: $recipe does not end with %changelog" >&2; exit 1; }
    cat "$recipe"
    ;;
*) echo "changelog.sh: debian or rpm, not $format" >&2; exit 1 ;;
esac
fail() { echo "$changelog:$number: $1" >&2; exit 1; }
number=0 version="" versions=" " previous_date="" trailer=""
# The end of the entry before, in the format's words.
close() {
    [ -n "$version" ] || return 0
    [ "$items" != 0 ] || fail "the entry of $version has no item"
    if [ "$format" = debian ]; then printf '\n -- %s  %s\n' "$maintainer" "$trailer"; fi
}
while IFS= read -r line; do
    number=$((number + 1))
    case $line in
    "## "*)
        close
        heading=$(printf '%s\n' "$line" | sed -n 's/^## \([0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*\) (\([0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}\))$/\1 \2/p')
        [ -n "$heading" ] || fail "a release's heading is \"## VERSION (YYYY-MM-DD)\", not \"$line\""
        version=${heading% *} date=${heading#* } items=0
        case $versions in *" $version "*) fail "$version has an entry already" ;; esac
        versions="$versions$version "
        [ -z "$previous_date" ] || [ "$(printf '%s\n%s\n' "$date" "$previous_date" | sort | tail -n 1)" = "$previous_date" ] ||
            fail "$version's date $date is after that of the release above it, $previous_date"
        previous_date=$date
        epoch=$(date -u -d "$date" +%s) || fail "no date: $date"
        # Entries apart by a blank line.
        [ "$versions" = " $version " ] || echo
        if [ "$format" = debian ]; then
            printf 'okaygate (%s) unstable; urgency=medium\n\n' "$version"
            trailer=$(LC_ALL=C date -u -d "@$epoch" '+%a, %d %b %Y %H:%M:%S +0000')
        else
            printf '* %s %s - %s-%s\n' "$(LC_ALL=C date -u -d "@$epoch" '+%a %b %d %Y')" "$maintainer" "$version" "$release"
        fi
        ;;
    "- "* | "  "*)
        [ -n "$version" ] || continue
        case $line in "- "*) items=$((items + 1)) ;; *) [ "$items" != 0 ] || fail "a line of no item" ;; esac
        text=${line#??}
        if [ "$format" = debian ]; then
            case $line in "- "*) printf '  * %s\n' "$text" ;; *) printf '    %s\n' "$text" ;; esac
        else
            # RPM expands macros in its changelog too.
            text=$(printf '%s\n' "$text" | sed 's/%/%%/g')
            case $line in "- "*) printf -- '- %s\n' "$text" ;; *) printf '  %s\n' "$text" ;; esac
        fi
        ;;
    "") ;;
    *) [ -z "$version" ] || fail "neither a release's heading nor an item's line: \"$line\"" ;;
    esac
done < "$changelog"
[ -n "$version" ] || { number=0; fail "no release"; }
close
