#!/bin/sh
# Passes when a stock Debian 12 root file system (debootstrap, minbase: no
# compiler, no CMake, nothing of the machine's own packages) with nothing
# but a clone of this repository added runs the README's first command to
# the end: the set-up installs what the build needs, okaygate is built and
# shows the whole life of the gate.
#
#   fresh_debian.sh SOURCE_DIR DEBIAN_ROOT VERSION
#
# DEBIAN_ROOT: the shared stock root (tests/debian_root.sh), of which this
# test works in a copy of its own, removed afterwards with its mounts.
set -eu
source=$(cd "$1" && pwd) shared=$2 version=$3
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

# On the build set-up alone, the blocks of docs/building.md and the README
# as printed (this root is a throwaway copy): installing puts both programs
# and both manual pages in /usr/local, and the packages target makes this
# machine's package, with the systemd service in it, which dpkg installs.
# shellcheck source=tests/readme.sh
. "$source/tests/readme.sh"
package=okaygate_${version}_$(dpkg --print-architecture).deb
readme_block "$source/docs/building.md" "cmake --build build && cmake --install build" > "$root/root/install.sh"
readme_block "$source/README.md" "cmake --build build --target packages" |
    sed "s|okaygate_${version}_amd64\.deb|$package|g" > "$root/root/packages.sh"
{ [ -s "$root/root/install.sh" ] && [ -s "$root/root/packages.sh" ]; } ||
    { echo "no install block in docs/building.md or packages block in the README"; exit 1; }
[ "$(readme_block "$source/docs/building.md" "cmake --build build --target packages")" = \
  "$(readme_block "$source/README.md" "cmake --build build --target packages")" ] ||
    { echo "the packages blocks of the README and docs/building.md differ: make them the same"; exit 1; }
cp "$source/tests/readme.sh" "$root/root/readme.sh"
chroot "$root" /bin/sh -c ". /root/readme.sh && cd /root/okaygate && run_block /root/install.sh '' &&
    run_block /root/packages.sh 'build/packages/$package|$package'" || { echo "the install or packages block failed"; exit 1; }
output=$(chroot "$root" /bin/sh -c "cd /usr/local && find . -type f | sort && dpkg-query -L okaygate") ||
    { echo "$output"; echo "nothing installed"; exit 1; }
for expected in ./bin/okaygate ./bin/okaygate-ready ./share/man/man8/okaygate.8.gz ./share/man/man8/okaygate-ready.8.gz \
                /usr/bin/okaygate /usr/bin/okaygate-ready /usr/lib/systemd/system/okaygate.service; do
    echo "$output" | grep -qxF -- "$expected" || { echo "$output"; echo "missing: $expected"; exit 1; }
done
