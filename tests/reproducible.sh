#!/bin/sh
# Passes when two clean builds of the same commit, from two clones in
# different folders, made one after the other (the second under umask
# 077), give bit-identical
# executables and Debian packages for every architecture, the same image
# digests, and the same release files (its SBOM and SHA256SUMS; unsigned).
#
#   reproducible.sh SOURCE_DIR
#
# Each build's podman state is a folder of its own, removed afterwards.
set -eu
source=$(cd "$1" && pwd)
work=$(mktemp -d)
state=""
trap 'rm -rf "$work" ${state:+"$state"}' EXIT
commit=$(git -C "$source" rev-parse HEAD)

build() {
    dir=$work/$1
    state=$(mktemp -d)    # podman's run folder must have a short path
    git clone -q "$source" "$dir/src"
    git -C "$dir/src" checkout -q "$commit"
    cmake -S "$dir/src" -B "$dir/build" -DBUILD_TESTING=OFF -DOKAYGATE_ALL_PLATFORMS=ON > /dev/null
    PODMAN="podman --root $state/root --runroot $state/run --storage-driver vfs --runtime runc --cgroup-manager cgroupfs --events-backend file"
    # The release: the executables, packages and image, and the SBOM.
    PODMAN=$PODMAN cmake --build "$dir/build" --target release > /dev/null
    (cd "$dir/build/dist" && sha256sum okaygate-linux-* okaygate-ready-linux-*; cd ../packages && sha256sum ./*.deb
     cd ../release && sha256sum okaygate-*.cdx.json SHA256SUMS) > "$dir/executables"
    # The archive's index names the manifest list, which names every image.
    archive=$(ls "$dir"/build/dist/okaygate-*.oci.tar)
    tar -xOf "$archive" index.json > "$dir/manifest"
    list=$(sed -n 's/.*"digest":"sha256:\([0-9a-f]*\)".*/\1/p' "$dir/manifest")
    tar -xOf "$archive" "blobs/sha256/$list" >> "$dir/manifest"
    $PODMAN rmi -a -f > /dev/null 2>&1 || true
    rm -rf "$state"
}

build first
sleep 2
# Under another umask: nothing that ships may depend on it.
(umask 077 && trap 'rm -rf ${state:+"$state"}' EXIT && build second-in-another-folder)

cat "$work/first/executables"
if ! cmp -s "$work/first/executables" "$work/second-in-another-folder/executables"; then
    diff "$work/first/executables" "$work/second-in-another-folder/executables"
    echo "the executables or packages differ"
    exit 1
fi
[ "$(wc -l < "$work/first/executables")" -eq 17 ] ||
    { echo "expected ten executables, five packages, the SBOM and the release's SHA256SUMS"; exit 1; }
echo "manifest list: sha256:$(sha256sum < "$work/first/manifest" | cut -d' ' -f1)"
if ! cmp -s "$work/first/manifest" "$work/second-in-another-folder/manifest"; then
    diff "$work/first/manifest" "$work/second-in-another-folder/manifest"
    echo "the image digests differ"
    exit 1
fi
