#!/bin/sh
# Builds okaygate's image for every architecture, each FROM scratch with
# that architecture's executables (no emulation needed), with the platform,
# variant and OCI labels in its metadata, tagged NAME:VERSION-PLATFORM
# (armv5's two: NAME:VERSION-armv5 and NAME:VERSION-armv6); this
# machine's own is also tagged NAME:VERSION and NAME:latest. The manifest
# list of them all is written to DIST_DIR/okaygate-VERSION.oci.tar, an OCI
# archive for a registry (skopeo copy --all), each image's configuration
# with the Containerfile's health check. Reproducible: every timestamp
# is the commit's (or $SOURCE_DATE_EPOCH), so two builds of one commit give
# the same digests and the same archive. A name without a registry is put
# under localhost/.
#
#   cmake/image.sh NAME VERSION SOURCE_DIR DIST_DIR PLATFORM...
#
# $PODMAN is the podman command to use (default: podman). Everything is
# built in a throwaway store of its own and only the images are loaded into
# podman's: podman 4.3 cannot read a manifest list assembled in its own
# store, and `podman images` would then fail for the whole store.
set -eu
name=$1 version=$2 source=$3 dist=$4
shift 4
archive_name=$name  # as Docker names it: okaygate, or the registry's name
case "$name" in */*) ;; *) name=localhost/$name ;; esac
podman=${PODMAN:-podman}
if ! command -v "${podman%% *}" > /dev/null || ! command -v buildah > /dev/null; then
    echo "image: needs podman and buildah (apt-get install podman buildah runc)" >&2
    exit 1
fi

revision=$(git -C "$source" rev-parse HEAD 2> /dev/null || echo unknown)
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct 2> /dev/null || echo 0)}
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
here=$(cd "$(dirname "$0")" && pwd)
builder="$podman --root $work/root --runroot $work/run --storage-driver vfs"
buildah="buildah --root $work/root --runroot $work/run --storage-driver vfs"
list=$name:$version-list
$builder manifest create "$list" > /dev/null
tags=""
# Each platform's images, as the container world names them
# (cmake/platforms.txt's oci column): armv5's executables serve linux/arm/v5
# and linux/arm/v6, an image for each.
platforms_file=$here/platforms.txt
# shellcheck source=cmake/platforms.sh
. "$here/platforms.sh"
images() { platform "$1" oci | tr ',' ' '; }
for platform in "$@"; do
    "$here/image-context.sh" "$work/context" "$dist/okaygate-linux-$platform" \
        "$dist/okaygate-ready-linux-$platform" "$epoch" "$version" "$source"
    for image in $(images "$platform"); do
        arch=${image%%/*}
        variant=""
        [ "$arch" = "$image" ] || variant=${image#*/}
        tag=$name:$version-$platform
        # A platform of several images tags each by its own: -armv5 and -armv6.
        [ "$(images "$platform")" = "$image" ] || tag=$name:$version-$arch$variant
        # The OCI format, which is reproducible (podman's Docker format records
        # its working container's id), but whose build keeps no HEALTHCHECK:
        # it is put back below, into the images in the archives.
        # Its warning that the OCI format drops HEALTHCHECK says just that: left
        # out, with every other line kept.
        if ! $builder build -q --os linux --arch "$arch" ${variant:+--variant "$variant"} --timestamp "$epoch" \
            --build-arg VERSION="$version" --build-arg REVISION="$revision" --build-arg CREATED="$created" \
            -t "$tag" -f "$source/Containerfile" "$work/context" > /dev/null 2> "$work/build.log"; then
            cat "$work/build.log" >&2
            exit 1
        fi
        grep -v 'HEALTHCHECK is not supported for OCI image format' "$work/build.log" >&2 || true
        # podman's build writes every arm image's variant as v7: the image's own
        # configuration says v5 or v6 through buildah, at the same time.
        if [ "$arch" = arm ] && [ "$variant" != v7 ]; then
            container=$($buildah from -q --pull-never "$tag")
            $buildah config --variant "$variant" "$container"
            $buildah commit -q --rm --timestamp "$epoch" "$container" "$tag" > /dev/null
        fi
        $builder manifest add --os linux --arch "$arch" ${variant:+--variant "$variant"} \
            "$list" "containers-storage:$tag" > /dev/null
        tags="$tags $tag"
        echo "image: $tag for linux/$image"
    done
done
# The Containerfile's health check, as podman's build in Docker's format
# keeps it.
$builder build -q --format docker --timestamp "$epoch" -t healthcheck -f "$source/Containerfile" "$work/context" \
    > /dev/null 2> "$work/build.log" || { cat "$work/build.log" >&2; exit 1; }
healthcheck=$($builder image inspect --format '{{json .Config.Healthcheck}}' healthcheck)
case $healthcheck in '{"Test":'*) ;; *) echo "image: no health check in the Docker format: $healthcheck" >&2; exit 1 ;; esac
# An image's configuration (the file) with it.
with_health_check() { jq -c --argjson check "$healthcheck" '.config.Healthcheck = $check' "$1"; }
archive=$dist/okaygate-$version.oci.tar
rm -f "$archive"
$builder manifest push -q --all "$list" "oci-archive:$archive:$version" > /dev/null
# An archive's own bytes reproducible too: FOLDER's entries in name order,
# with the commit's time, owned by root, into FILE.
pack() {
    # shellcheck disable=SC2046 # the entries' names: digests and fixed names
    tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --mode=u+rw,go=rX -cf "$1" -C "$2" \
        $(cd "$2" && LC_ALL=C ls -A)
}
mkdir "$work/oci"
tar -xf "$archive" -C "$work/oci"
# The health check into each image's configuration, where BuildKit writes
# it in OCI images too: Docker reads it from there, and a copy into Docker's
# manifest format (skopeo copy --format v2s2), which podman reads it from,
# keeps the configuration as it is. Each changed blob is stored under its
# new digest, and what names it is changed to name that.
blob() { echo "$work/oci/blobs/sha256/${1#sha256:}"; }
store() {  # standard input as the blob that replaces OLD; prints its digest and size
    cat > "$work/blob"
    digest=sha256:$(sha256sum < "$work/blob" | cut -d' ' -f1)
    rm "$(blob "$1")"
    mv "$work/blob" "$(blob "$digest")"
    echo "$digest $(stat -c %s "$(blob "$digest")")"
}
# A descriptor's new digest and size, from what store printed.
# shellcheck disable=SC2016 # jq's own $new
renamed='.digest = ($new | split(" ")[0]) | .size = ($new | split(" ")[1] | tonumber)'
list=$(jq -r '.manifests[0].digest' "$work/oci/index.json")
for manifest in $(jq -r '.manifests[].digest' "$(blob "$list")"); do
    config=$(jq -r .config.digest "$(blob "$manifest")")
    new=$(with_health_check "$(blob "$config")" | store "$config")
    new=$(jq -c --arg new "$new" ".config |= ($renamed)" "$(blob "$manifest")" | store "$manifest")
    new=$(jq -c --arg old "$manifest" --arg new "$new" \
        ".manifests |= map(if .digest == \$old then $renamed else . end)" "$(blob "$list")" | store "$list")
    list=${new% *}
done
jq -c --arg new "$new" ".manifests[0] |= ($renamed)" "$work/oci/index.json" > "$work/index.json"
mv "$work/index.json" "$work/oci/index.json"
pack "$archive" "$work/oci"
echo "image: the manifest list of these platforms in $archive, with the health check"

# Each image also in Docker's own archive format, which `docker load`
# (Debian's Docker 20.10 cannot load an OCI archive) and `podman load` both
# take: DIST_DIR/okaygate-VERSION-linux-PLATFORM.docker.tar, named
# NAME:VERSION, with the Containerfile's health check in its configuration
# (as in the OCI archive). Reproducible as the rest: the
# configuration is named by its new checksum, the entries sorted and dated.
for tag in $tags; do
    file=$dist/$(basename "$archive_name")-$version-linux-${tag##*:"$version"-}.docker.tar
    rm -rf "$work/docker" "$work/docker.tar" && mkdir "$work/docker"
    $builder save -q --format docker-archive -o "$work/docker.tar" "$tag"
    tar -xf "$work/docker.tar" -C "$work/docker"
    config=$(sed -n 's/.*"Config":"\([0-9a-f]*\)\.json".*/\1/p' "$work/docker/manifest.json")
    with_health_check "$work/docker/$config.json" > "$work/config.json"
    checked=$(sha256sum < "$work/config.json" | cut -d' ' -f1)
    rm "$work/docker/$config.json"
    mv "$work/config.json" "$work/docker/$checked.json"
    sed -i -e "s|\"Config\":\"$config\.json\"|\"Config\":\"$checked.json\"|" \
        -e "s|\"RepoTags\":\[[^]]*\]|\"RepoTags\":[\"$archive_name:$version\"]|" "$work/docker/manifest.json"
    sed -i "s|^{\"[^\"]*\":{\"[^\"]*\"|{\"$archive_name\":{\"$version\"|" "$work/docker/repositories"
    pack "$file" "$work/docker"
    echo "image: $file, for docker load and podman load ($archive_name:$version)"
done

# shellcheck disable=SC2086 # one argument per tag
$builder save -q -m -o "$work/images.tar" $tags
$podman load -q -i "$work/images.tar" > /dev/null
native=$($podman info --format '{{.Host.Arch}}')
if $podman image exists "$name:$version-$native"; then
    $podman tag "$name:$version-$native" "$name:$version" "$name:latest"
    echo "image: $name:$version and $name:latest for this machine (linux/$native)"
fi
