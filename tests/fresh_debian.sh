#!/bin/sh
# Passes when a stock Debian 12 root file system (debootstrap, minbase: no
# compiler, no CMake, nothing of the machine's own packages) with nothing
# but a clone of this repository added runs the README's first command to
# the end: the set-up installs what the build needs, okaygate is built and
# shows the whole life of the gate.
#
#   fresh_debian.sh SOURCE_DIR
#
# Debian's packages come from the machine's own mirror and apt settings.
# The root and its mounts are removed afterwards.
set -eu
source=$(cd "$1" && pwd)
root=$(mktemp -d /var/tmp/okaygate-debian-XXXXXX)
cleanup() {
    umount -R "$root" 2> /dev/null || true
    rm -rf "$root"
}
trap cleanup EXIT
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2> /dev/null | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}

debootstrap --variant=minbase bookworm "$root" "$mirror" > "$root.log" 2>&1 ||
    { tail -n 20 "$root.log"; rm -f "$root.log"; echo "debootstrap failed"; exit 1; }
rm -f "$root.log"
# The machine's sources and acquisition settings, so that apt reaches the
# same mirror; no package of the machine's own is copied.
rm -f "$root/etc/apt/sources.list"
cp -r /etc/apt/sources.list.d /etc/apt/apt.conf.d "$root/etc/apt/"
[ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$root/etc/apt/"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Its root a mount point of its own, as on a machine (the demo's mount
# namespace needs one), with /proc and /dev.
mount --bind "$root" "$root"
mount --make-private "$root"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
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
