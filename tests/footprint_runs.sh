#!/bin/sh
# Passes when a quick run of the footprint benchmark ends well and prints its
# table with okaygate's row filled in. No figure is judged here.
set -u
table=$("$1" --quick "$2") || { echo "$table"; echo "the benchmark failed"; exit 1; }
echo "$table"
row=$(echo "$table" | grep '^| okaygate |') || { echo "no row for okaygate"; exit 1; }
case "$row" in *'?'*) echo "a figure could not be measured"; exit 1 ;; esac
