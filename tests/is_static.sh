#!/bin/sh
# Passes when $1 is one self-contained x86-64 executable: no program
# interpreter and no shared library needed.
set -u
headers=$(readelf -hlW "$1") || exit 1
echo "$headers" | grep -q 'Machine: *Advanced Micro Devices X86-64' || { echo "$1: not x86-64"; exit 1; }
echo "$headers" | grep -q 'program interpreter' && { echo "$1: has a program interpreter"; exit 1; }
readelf -d "$1" | grep -q NEEDED && { echo "$1: needs shared libraries"; exit 1; }
exit 0
