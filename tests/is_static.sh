#!/bin/sh
# Passes when $1 is one self-contained executable for the platform $2
# (amd64, arm64, arm, ppc64le, s390x, 386, armv5, mips64le or riscv64;
# default amd64): no program
# interpreter and no shared library needed.
set -u
case "${2:-amd64}" in
amd64) machine='Advanced Micro Devices X86-64' ;;
arm64) machine='AArch64' ;;
arm) machine='ARM' ;;
ppc64le) machine='PowerPC64' ;;
s390x) machine='IBM S/390' ;;
386) machine='Intel 80386' ;;
armv5) machine='ARM' ;;
mips64le) machine='MIPS R3000' ;;
riscv64) machine='RISC-V' ;;
*) echo "unknown platform $2"; exit 1 ;;
esac
headers=$(readelf -hlW "$1") || exit 1
echo "$headers" | grep -q "Machine: *$machine\$" || { echo "$1: not for ${2:-amd64}"; echo "$headers" | grep Machine; exit 1; }
echo "$headers" | grep -q 'program interpreter' && { echo "$1: has a program interpreter"; exit 1; }
readelf -d "$1" | grep -q NEEDED && { echo "$1: needs shared libraries"; exit 1; }
exit 0
