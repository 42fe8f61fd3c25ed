#!/bin/sh
# Passes when every pattern of a GoogleTest filter selects at least one
# test of the executable, so that renaming a suite cannot silently drop its
# cases from a run that names them (the emulated architectures' run).
#
#   filter_matches.sh TEST_EXECUTABLE FILTER
set -eu
executable=$1 filter=$2
missing=""
for pattern in $(echo "$filter" | tr ':' ' '); do
    # Test names are listed indented under their suite.
    "$executable" --gtest_list_tests --gtest_filter="$pattern" | grep -q '^  ' || missing="$missing $pattern"
done
[ -z "$missing" ] || { echo "FAILED: no test matches:$missing"; exit 1; }
echo "every pattern of the filter selects a test"
