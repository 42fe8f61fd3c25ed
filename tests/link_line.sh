#!/bin/sh
# Passes when the musl build of target $2 in the build folder $1 is linked
# from musl's start files, musl's libc and libgcc alone: the link line is
# run again with the linker listing every file that it takes in, and none
# may be the C++ runtime (libstdc++, libsupc++), libgcc_s or glibc.
set -u
cd "$1" || exit 1
link=$(cat "CMakeFiles/$2.dir/link.txt") || exit 1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
inputs=$(sh -c "$link -Wl,--trace -o $out") || { echo "$inputs"; echo "the link failed"; exit 1; }
echo "$link"
echo "$inputs"
echo "$inputs" | grep -Eq 'stdc\+\+|supc\+\+|gcc_s|linux-gnu/(libc|crt)' && { echo "a C++ runtime or glibc is linked in"; exit 1; }
echo "$inputs" | grep -q 'linux-musl/libc\.a$' || { echo "musl's libc is not linked in"; exit 1; }
exit 0
