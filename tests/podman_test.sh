#!/bin/sh
# okaygate in podman as docs/podman.md, images.md and kubernetes.md show it: their blocks run as
# printed, checking what their comments promise. The settings block
# (containers.conf named by CONTAINERS_CONF), the image and its run, logs,
# marker, health check and stop; the probe by `podman exec` with the marker
# just copied in and okaygate's next check to come; a read-only root with
# the marker in a folder of its own; a host folder at /etc; and the
# Kubernetes pod played with `podman kube play`, probed with `podman exec`,
# taken down, also its variant whose containers share one PID namespace,
# with another container in it.
#
#   podman_test.sh SOURCE_DIR BUILD_DIR VERSION
#
# The substitutions, and no other: HOME is the test's folder (where the
# settings block writes its containers.conf); podman keeps its state in
# the test's folder (--root, --runroot, vfs, cgroupfs, an events file); the
# image target's command is its script for this machine's platform, into
# the test's folder, with that podman (and arm64's image beside this
# machine's, for the block that runs it under emulation, whose apt-get line
# the set-up has done); the marker's and /etc's host folders under /run are
# the test's. Everything is removed afterwards, but for qemu's registration
# with binfmt_misc, which the arm64 block makes where it is missing, as it
# does on any machine.
set -eu
source=$1 build=$2 version=$3
work=$(mktemp -d /tmp/okaygate-podman-readme-XXXXXX)
podman="podman --root $work/root --runroot $work/run --storage-driver vfs --cgroup-manager cgroupfs --events-backend file"
platform=$(dpkg --print-architecture)
fail() { echo "FAILED: $*"; exit 1; }
cleanup() {
    $podman rm -a -f -t 0 > /dev/null 2>&1 || true
    $podman pod rm -a -f -t 0 > /dev/null 2>&1 || true
    $podman volume rm -a -f > /dev/null 2>&1 || true
    $podman rmi -a -f > /dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=tests/readme.sh
. "$(dirname "$0")/readme.sh"
# shellcheck source=tests/engines.sh
. "$(dirname "$0")/engines.sh"
mkdir "$work/home" "$work/dist"
export HOME="$work/home" podman   # podman for the blocks
platforms=$platform
[ "$platform" = arm64 ] || platforms="$platform arm64"
for each in $platforms; do cp "$build/dist/okaygate-linux-$each" "$build/dist/okaygate-ready-linux-$each" "$work/dist/"; done
cd "$source"   # where the documentation's commands run from

# The block of the page PAGE (docs/...) that starts with FIRST_LINES, run
# with the substitutions above and the EXPECTATIONS (see readme.sh).
readme() {
    page=$1
    shift
    # shellcheck disable=SC2016 # $podman is put into the block, for it to expand
    readme_block "$source/$page" "$1" | sed -e 's/\(^\|&& \|; \|\$(\)podman /\1$podman /g' \
        -e "s|^cmake --build build --target image\$|PODMAN=\"\$podman\" cmake/image.sh okaygate $version . $work/dist $platforms|" \
        -e "s|^apt-get install qemu-user-static\$|: installed by the set-up|" \
        -e "s|^cmake --build build |cmake --build $build |" -e "s|/run/okaygate-marker|$work/marker|g" -e "s|/run/okaygate-etc|$work/etc|g" > "$work/block.sh"
    [ -s "$work/block.sh" ] || fail "no block in $page starts with: $1"
    run_block "$work/block.sh" "$2" || fail "the block of $page that starts with: $1"
}

echo "# settings: containers.conf named by CONTAINERS_CONF"
# shellcheck disable=SC2016 # the block's first line, as printed
readme docs/podman.md 'mkdir -p "$HOME/.config/okaygate"' ""
# Its export, which stays in the shell that it was pasted into, for the
# blocks pasted after it.
# shellcheck disable=SC2016 # the block's line, as printed
grep -qx 'export CONTAINERS_CONF="$HOME/.config/okaygate/containers.conf"' "$work/block.sh" ||
    fail "the settings block exports no CONTAINERS_CONF"
export CONTAINERS_CONF="$HOME/.config/okaygate/containers.conf"
grep -qx 'runtime = "runc"' "$CONTAINERS_CONF" || fail "the settings block wrote no $CONTAINERS_CONF"

echo "# the image: run, logs, marker, health check, stop"
readme docs/podman.md "cmake --build build --target image
podman images okaygate" "1.0.0, latest and 1.0.0-<arch>|1.0.0-$platform|latest
the wait message|Oops i'm not okay
0: the gate has passed, within 10 seconds|0|!waiting|!cannot tell
the two announcements|Application started!!
the gate, as the health check sees it|passed
2: SIGTERM as PID 1|2"

echo "# the marker just copied in, okaygate's next check to come: podman exec's probe says that it passes"
: > "$work/marker-file"
next_check_passes "$podman" "okaygate:$version" "$work/marker-file" || fail "podman exec's probe, with okaygate's next check to come"

echo "# read-only root, the marker in a folder of its own"
readme docs/podman.md "mkdir -p -m 755 /run/okaygate-marker
podman run -d --rm --replace --name okaygate-demo --network none --read-only" \
    "within 10 seconds of the marker|passed"

echo "# a host folder at /etc"
readme docs/podman.md "mkdir -p -m 755 /run/okaygate-etc" "0: the gate has passed, within 10 seconds of the marker|0|!waiting|!cannot tell
the announcements|Application started!!"

echo "# arm64's image, under emulation"
readme docs/images.md "apt-get install qemu-user-static" "the wait message|Oops i'm not okay"

echo "# the Kubernetes pod: played, probed, taken down"
readme docs/kubernetes.md "cmake --build build --target image
podman kube play" "the wait message|Oops i'm not okay
1: not ready|is waiting|1
0: ready, within 10 seconds|0|!is waiting
the announcements|Application started!!"
echo "# the pod that shares one PID namespace: the pod's catatonit, root's, as PID 1; probed as user 65532"
readme docs/kubernetes.md "cmake --build build --target image
podman kube play --network none examples/kubernetes/okaygate-pod-shared-pid.yaml" "0 1 /catatonit -P, and 65532 for /okaygate|/catatonit -P|65532
1: not ready, okaygate of this container|(okaygate of this container) is waiting|1
0: ready within 10 seconds, okaygate of this container|(okaygate of this container) has passed its gate|0
the announcements|Application started!!"

echo "# another container of that pod, its gate passed, is not taken for this one's, which waits"
mkdir -m 755 "$work/other" && touch "$work/other/i_am_okay"
$podman kube play --network none examples/kubernetes/okaygate-pod-shared-pid.yaml > /dev/null
$podman run -d --pod okaygate-shared-pid --name okaygate-other --read-only -v "$work/other:/marker" localhost/okaygate:"$version" > /dev/null
# shellcheck disable=SC2086 # the command and its options, one word each
until_shows 10 "Application started!!" $podman logs okaygate-other || fail "the other container's gate did not pass"
said=$($podman exec okaygate-shared-pid-gate /okaygate-ready 2>&1) && fail "ready while its gate waits: $said"
case $said in *"(okaygate of this container) is waiting: /etc/i_am_okay is a symbolic link"*) ;; *) fail "this container: $said" ;; esac
said=$($podman exec okaygate-other /okaygate-ready 2>&1) || fail "the other container is not ready: $said"
case $said in *"(okaygate of this container) has passed its gate") ;; *) fail "the other container: $said" ;; esac
$podman rm -f -t 0 okaygate-other > /dev/null
$podman kube down examples/kubernetes/okaygate-pod-shared-pid.yaml > /dev/null
$podman volume rm gate-marker-shared-pid > /dev/null
echo "all passed"
