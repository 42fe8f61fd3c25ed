#!/bin/sh
# Passes when a stock Debian 12 root file system (debootstrap, minbase: no
# compiler, no CMake, nothing of the machine's own packages) with nothing
# but a clone of this repository added runs the README's first command to
# the end: the set-up installs what the build needs, okaygate is built and
# shows the whole life of the gate.
#
#   fresh_debian.sh SOURCE_DIR DEBIAN_ROOT
#
# DEBIAN_ROOT: the shared stock root (tests/debian_root.sh), of which this
# test works in a copy of its own, removed afterwards with its mounts.
set -eu
source=$(cd "$1" && pwd) shared=$2
root=$(mktemp -d /var/tmp/okaygate-debian-XXXXXX)
rmdir "$root"
cleanup() { "$source/tests/debian_root.sh" remove "$root"; }
trap cleanup EXIT
"$source/tests/debian_root.sh" copy "$shared" "$root"
git clone -q "$source" "$root/root/okaygate"
git -C "$root/root/okaygate" checkout -q "$(git -C "$source" rev-parse HEAD)"

# The README's first command: the first line of its first sh block.
command=$(sed -n '/^```sh$/{n;p;q}' "$source/README.md")
echo "in a fresh Debian 12: $command"
output=$(chroot "$root" /bin/sh -c "cd /root/okaygate && $command" 2>&1) || {
    echo "$output" | tail -n 30
    echo "the command failed"
    exit 1
}
echo "$output" | grep -v '^setup.sh: installing' | tail -n 12
for expected in "Oops i'm not okay. i will try again after 10 seconds" "Wow i did it!" "Application started!!" \
                "demo: ended by SIGTERM"; do
    echo "$output" | grep -qF "$expected" || { echo "missing: $expected"; exit 1; }
done

# On the build set-up alone: installing puts both programs and both manual
# pages in place, and the packages target makes this machine's package,
# with the systemd service in it.
output=$(chroot "$root" /bin/sh -c "cd /root/okaygate && cmake --build build > /dev/null &&
    cmake --install build --prefix /root/prefix > /dev/null &&
    cd /root/prefix && find . -type f | sort && cd /root/okaygate && cmake --build build --target packages > /dev/null &&
    ls build/packages && dpkg-deb -c build/packages/*.deb | awk '{ print \$6 }'" 2>&1) || {
    echo "$output" | tail -n 30
    echo "install or packages failed on the build set-up"
    exit 1
}
echo "$output"
for expected in ./bin/okaygate ./bin/okaygate-ready ./share/man/man8/okaygate.8.gz ./share/man/man8/okaygate-ready.8.gz \
                ./usr/lib/systemd/system/okaygate.service \
                "okaygate_$(sed -n 's/^project(okaygate VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")_$(dpkg --print-architecture).deb"; do
    echo "$output" | grep -qxF -- "$expected" || { echo "missing: $expected"; exit 1; }
done
