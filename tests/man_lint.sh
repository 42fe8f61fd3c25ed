#!/bin/sh
# Passes when the manual page $1 renders with no warning at all.
set -u
warnings=$(groff -man -ww -z "$1" 2>&1) || { echo "$warnings"; exit 1; }
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
