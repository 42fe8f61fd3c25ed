#!/bin/sh
# Passes when every version of okaygate that the documentation, the
# examples, the manual pages and the tests name is the project's, VERSION
# (CHANGELOG.md's newest entry, which CMakeLists.txt reads), and when the
# changelogs made from CHANGELOG.md hold an entry per release of it, newest
# first: Debian's as dpkg-parsechangelog reads it (BUILD_DIR/changelog, the
# package's), RPM's as rpm reads the RPM's recipe. A version is three
# numbers with dots, with no letter, digit or dot before it ("Linux 6.1.0"
# is the kernel's).
#
#   versions.sh SOURCE_DIR VERSION BUILD_DIR
set -eu
source=$1 version=$2 build=$3
cd "$source"
failed=0
# Every release of CHANGELOG.md, newest first.
releases=$(sed -n 's/^## \([0-9][0-9.]*\) (.*/\1/p' CHANGELOG.md)
words() { echo "$1" | paste -sd' '; }
[ "$(echo "$releases" | head -n 1)" = "$version" ] ||
    { echo "the project's version $version is not CHANGELOG.md's newest entry's ($(echo "$releases" | head -n 1))"; failed=1; }
debian=$(dpkg-parsechangelog -l "$build/changelog" --all --format rfc822 2>&1 | sed -n 's/^Version: //p')
[ "$debian" = "$releases" ] ||
    { echo "the Debian changelog's entries are $(words "$debian"), not CHANGELOG.md's $(words "$releases")"; failed=1; }
dpkg-parsechangelog -l "$build/changelog" --all > /dev/null 2> "$build/changelog.warnings" || true
[ ! -s "$build/changelog.warnings" ] || { echo "dpkg-parsechangelog:"; cat "$build/changelog.warnings"; failed=1; }
recipe=$(mktemp)
trap 'rm -f "$recipe"' EXIT
cmake/changelog.sh rpm CHANGELOG.md cmake/rpm/okaygate.rpmbuild > "$recipe"
rpm=$(rpmspec -q --qf '[%{CHANGELOGNAME}\n]' --define "okaygate_version $version" --define "okaygate_files /" "$recipe" |
    sed -n 's/.* - \([0-9.]*\)-[0-9]*$/\1/p')
[ "$rpm" = "$releases" ] || { echo "the RPM's changelog's entries are $(words "$rpm"), not CHANGELOG.md's $(words "$releases")"; failed=1; }

# Every version named elsewhere.
stale=$(git grep -n -I -o -E '(^|[^A-Za-z0-9.])(Linux )?[0-9]+\.[0-9]+\.[0-9]+([^0-9.]|$)' -- \
    README.md 'docs/*.md' 'examples/*' Containerfile '*.8.in' 'tests/*.sh' 'tests/*.cpp' 'tests/*.hpp' 'bench/*' 'cmake/*' |
    grep -v ':[^0-9]*Linux ' | sed -E 's/^([^:]*:[0-9]*):[^0-9]*([0-9]+\.[0-9]+\.[0-9]+).*/\1 \2/' | grep -v " $version\$" || true)
if [ -n "$stale" ]; then
    echo "$stale" | uniq | while read -r at named; do echo "$at: names $named, not the project's version $version (CHANGELOG.md's newest entry)"; done
    named=$(echo "$stale" | cut -d' ' -f2 | sort -u | sed 's/\./\\./g' | paste -sd'|')
    printf "each names the project's version after: sed -i -E 's/(^|[^A-Za-z0-9.])(%s)([^0-9.]|\$)/\\\\1%s\\\\3/g' %s\n" \
        "$named" "$version" "$(echo "$stale" | cut -d: -f1 | sort -u | paste -sd' ')"
    failed=1
fi
[ "$failed" = 0 ] && echo "every version named is $version, and both changelogs hold CHANGELOG.md's $(echo "$releases" | wc -l) entries"
exit "$failed"
