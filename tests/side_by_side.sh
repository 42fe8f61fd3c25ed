#!/bin/sh
# Runs the cases of the suite that must not run beside any other test
# (CTest's RUN_SERIAL) side by side with each other: every case that a
# filter selects, each in a process of its own, all at once, so that
# together they take as long as the slowest, not as long as all. Passes
# when every case passes (or is skipped, as CTest would count it) and
# every filter selects a case; each case's outcome follows, and the whole
# output of each that failed.
#
#   side_by_side.sh PROGRAM [PREFIX FILTER OKAYGATE OKAYGATE_READY]...
#
# Each group's cases run with $OKAYGATE, and $OKAYGATE_READY unless it is
# "-" (the suite's own probe then); PREFIX names them as CTest would.
set -eu
program=$1
shift
work=$(mktemp -d /tmp/okaygate-side-by-side-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The full names of the cases that FILTER selects, one a line.
cases_of() {
    "$program" --gtest_list_tests --gtest_filter="$1" | while IFS= read -r line; do
        case $line in
        "  "*)
            name=${line#  }
            echo "$suite${name%% *}"
            ;;
        *) suite=${line%% *} ;;
        esac
    done
}

count=0
while [ $# -ge 4 ]; do
    prefix=$1 filter=$2 okaygate=$3 ready=$4
    shift 4
    found=$(cases_of "$filter")
    [ -n "$found" ] || { echo "$prefix: no case matches $filter"; exit 1; }
    for name in $found; do
        count=$((count + 1))
        if [ "$ready" = - ]; then
            OKAYGATE=$okaygate "$program" --gtest_filter="$name" > "$work/$count.log" 2>&1 &
        else
            OKAYGATE=$okaygate OKAYGATE_READY=$ready "$program" --gtest_filter="$name" > "$work/$count.log" 2>&1 &
        fi
        echo "$count $! $prefix.$name" >> "$work/cases"
    done
done
[ $# -eq 0 ] || { echo "usage: side_by_side.sh PROGRAM [PREFIX FILTER OKAYGATE OKAYGATE_READY]..."; exit 2; }

failed=0
while read -r number pid name; do
    if wait "$pid"; then
        if grep -q '^\[  SKIPPED \]' "$work/$number.log"; then echo "skipped: $name"; else echo "passed: $name"; fi
    else
        failed=$((failed + 1))
        echo "failed: $name"
        sed 's/^/    /' "$work/$number.log"
    fi
done < "$work/cases"
echo "$count cases side by side, $failed failed"
[ "$failed" -eq 0 ]
