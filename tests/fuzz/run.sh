#!/bin/sh
# Fuzzes one target for a while, from its corpus in the tree: what it finds
# new stays in FOUND (a folder of the build's, never the tree), and an input
# that makes it fail is written there as crash-*, leak-* or timeout-*, and
# named. The in-tree corpus is only read: a maintainer adds to it the inputs
# that found a fault, once it is fixed.
#
#   run.sh FUZZER CORPUS SECONDS FOUND
set -eu
fuzzer=$1 corpus=$2 seconds=$3 found=$4
mkdir -p "$found/new" "$found/artifacts"
# At the lowest priority: it fuzzes for a time, not for a count, so on an
# idle machine it runs as fast as ever, and beside the suite's other tests,
# which wait on okaygate within limits, it takes only the time they leave.
if ! nice -n 19 "$fuzzer" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="$found/artifacts/" "$found/new" "$corpus" > "$found/log" 2>&1; then
    tail -n 40 "$found/log"
    echo "FAILED: ${fuzzer##*/} found a fault; its input: $(ls "$found/artifacts")"
    exit 1
fi
grep -E '^stat::number_of_executed_units|^Done' "$found/log"
