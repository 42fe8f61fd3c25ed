#!/bin/sh
# Builds the manifest list NAME holding one image per architecture, each
# FROM scratch with that architecture's executable (no emulation needed),
# with the platform, variant and OCI labels in its metadata; each image is
# also tagged NAME:VERSION-PLATFORM. Reproducible: every timestamp is the
# commit's (or $SOURCE_DATE_EPOCH), so two builds of one commit give the
# same digests. A name without a registry is put under localhost/.
#
#   cmake/image.sh NAME VERSION SOURCE_DIR DIST_DIR PLATFORM...
#
# $PODMAN is the podman command to use (default: podman).
set -eu
name=$1 version=$2 source=$3 dist=$4
shift 4
case "$name" in */*) ;; *) name=localhost/$name ;; esac
podman=${PODMAN:-podman}
command -v "${podman%% *}" > /dev/null || { echo "image: needs podman (apt-get install podman runc)" >&2; exit 1; }

revision=$(git -C "$source" rev-parse HEAD 2> /dev/null || echo unknown)
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct 2> /dev/null || echo 0)}
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)

context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT
$podman manifest rm "$name" > /dev/null 2>&1 || $podman rmi "$name" > /dev/null 2>&1 || true
$podman manifest create "$name" > /dev/null
for platform in "$@"; do
    variant=""
    case "$platform" in
    arm64) variant=v8 ;;
    arm) variant=v7 ;;
    esac
    tag=$name:$version-$platform
    cp "$dist/okaygate-linux-$platform" "$context/okaygate"
    $podman build -q --os linux --arch "$platform" ${variant:+--variant "$variant"} --timestamp "$epoch" \
        --build-arg VERSION="$version" --build-arg REVISION="$revision" --build-arg CREATED="$created" \
        -t "$tag" -f "$source/Containerfile" "$context" > /dev/null
    $podman manifest add --os linux --arch "$platform" ${variant:+--variant "$variant"} \
        "$name" "containers-storage:$tag" > /dev/null
    echo "image: $tag for linux/$platform${variant:+/$variant}"
done
