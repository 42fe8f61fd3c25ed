#!/bin/sh
# The documentation's blocks that run okaygate from a shell, as root, with
# a folder of their own as /etc: the README's and docs/probe.md's, pasted
# whole (tests/readme.sh), each waiting for the gate and ending okaygate
# itself; and docs/images.md's look at an executable's version note.
#
#   shell_test.sh SOURCE_DIR BUILD_DIR VERSION
#
# The substitutions, and no other: this build folder for `build`, and a
# folder of the test's own for the README's /tmp/gate-etc. Whatever a block
# leaves running fails the test, and is ended by its pid: the blocks run
# with a variable of the test's own, which tells their processes.
set -eu
source=$1 build=$2 version=$3
work=$(mktemp -d /tmp/okaygate-shell-blocks-XXXXXX)
fail() { echo "FAILED: $*"; exit 1; }
OKAYGATE_BLOCK_TEST=$work
export OKAYGATE_BLOCK_TEST
# The processes that the blocks started and left running.
left_running() {
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        [ "$pid" != $$ ] || continue
        tr '\0' '\n' 2> /dev/null < "$environ" | grep -qxF "OKAYGATE_BLOCK_TEST=$work" && echo "$pid"
    done
    return 0
}
cleanup() {
    for pid in $(left_running); do kill -KILL "$pid" 2> /dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=tests/readme.sh
. "$(dirname "$0")/readme.sh"
cd "$source"

# The block of the page PAGE that starts with FIRST_LINE, run with the
# substitutions above and the EXPECTATIONS (see readme.sh); nothing of it
# may be left running.
readme() {
    readme_block "$source/$1" "$2" | sed -e "s#\\(^\\| \\)build/#\\1$build/#g" -e "s|cmake --build build |cmake --build $build |" -e "s|/tmp/gate-etc|$work/etc|g" > "$work/block.sh"
    [ -s "$work/block.sh" ] || fail "no block in $1 starts with: $2"
    run_block "$work/block.sh" "$3" || fail "the block of $1 that starts with: $2"
    left=$(left_running)
    [ -z "$left" ] || fail "the block of $1 left running: $(for pid in $left; do tr '\0' ' ' < "/proc/$pid/cmdline"; done)"
    rm -rf "${work:?}/etc"
}

echo "# the README's: okaygate with a folder of its own as /etc, the marker, the probe's wait, the stop by its pid"
readme README.md "mkdir -p /tmp/gate-etc" "after the wait message|Oops i'm not okay|!Application started!!
the announcements, within 10 seconds|Application started!!|!cannot tell
143: SIGTERM ends it|143"

echo "# docs/probe.md's: waiting, the marker, --wait, the stop"
readme docs/probe.md "cmake --build build --target okaygate okaygate-ready" \
    "1: waiting (0 passed, 1 waiting, 3 cannot tell)|is waiting: /etc/i_am_okay is missing|1
0, within 10 seconds|0|!waiting|!cannot tell"
echo "# docs/images.md's: the version note of an executable"
readme docs/images.md "readelf -n build/dist/okaygate-linux-arm64" \
    "$(printf 'Packaging Metadata: {"type":"bin","name":"okaygate","version":"%s","architecture":"arm64"}' "$version" |
        sed 's/.*/&|&/')"
echo "all passed"
