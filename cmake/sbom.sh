#!/bin/sh
# Writes the software bill of materials of a release folder, as CycloneDX
# 1.5 JSON (the format whose own validator is packaged: the tests run it):
# each executable with its SHA-256, its architecture and the commit it was
# built from, statically linked with musl (the version that Debian ships
# for that architecture, or where Debian packages no musl (cmake/platforms.txt
# says musl: source), the one built from Debian's source package of that
# version) and libgcc's
# helpers, with their licences; each
# Debian package, each RPM and each image of the OCI archive with the
# executables that it holds (their checksums read from inside it, each by
# the one package URL of that executable) and, for an image, its layers;
# each image in Docker's archive format by its file. Every component has
# its package URL (purl). Generated from the files themselves; its only
# time is the commit's.
#
#   cmake/sbom.sh RELEASE_DIR VERSION SOURCE_DIR EPOCH SOURCE_MUSL > SBOM
#   (SOURCE_MUSL: the folder of a musl built from source, cmake/musl-from-source.sh's
#   PREFIX, for its Debian version: every such musl is of this machine's musl-dev's)
set -eu
release=$1 version=$2 source=$3 epoch=$4 source_musl=$5
revision=$(git -C "$source" rev-parse HEAD 2> /dev/null || echo unknown)
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
gcc=$(g++ -dumpfullversion 2> /dev/null || echo unknown)
sha() { sha256sum "$1" | cut -d' ' -f1; }
platforms_file=$source/cmake/platforms.txt
# shellcheck source=cmake/platforms.sh
. "$source/cmake/platforms.sh"
# musl as Debian ships it for the architecture, or built here from Debian's
# source package (musl: source in the table).
musl_component() {
    architecture=$(platform "$2" debian)
    if [ "$(platform "$2" musl)" = source ]; then
        musl=$(cat "$source_musl/debian-version" 2> /dev/null || echo unknown)
        purl="pkg:deb/debian/musl@$musl?arch=source" origin="built for $2 from Debian's source package musl"
    else
        musl=$(dpkg-query -W -f '${Version}' "musl-dev:$architecture" 2> /dev/null || echo unknown)
        purl="pkg:deb/debian/musl-dev@$musl?arch=$architecture" origin="Debian musl-dev"
    fi
    jq -n --arg file "$1" --arg musl "$musl" --arg purl "$purl" --arg origin "$origin" '{
        type: "library", "bom-ref": ($file + ":musl"), name: "musl", version: $musl, purl: $purl,
        licenses: [{license: {id: "MIT"}}], description: ("C library, linked statically (" + $origin + ")")}'
}
# Each executable's package URL, which names it wherever it is held (by
# itself, in a package, in an image): by the platform of its file's name,
# so that arm v7's and arm v5's are told apart. A line each: checksum, URL.
executable_urls=$(for file in "$release"/okaygate-linux-* "$release"/okaygate-ready-linux-*; do
    name=${file##*/}
    echo "$(sha "$file") pkg:generic/${name%-linux-*}@$version?arch=${name##*-linux-}"
done)
url_of() {
    found=$(echo "$executable_urls" | sed -n "s/^$1 //p" | head -n 1)
    [ -n "$found" ] || { echo "sbom.sh: $2 holds an executable that the release does not" >&2; exit 1; }
    echo "$found"
}
# What a package or an image holds: each executable, by its checksum.
held() {
    jq -n --arg parent "$1" --arg version "$version" --arg okaygate "$2" --arg ready "$3" \
        --arg okaygate_url "$(url_of "$2" "$1")" --arg ready_url "$(url_of "$3" "$1")" '[
        {type: "application", "bom-ref": ($parent + ":okaygate"), name: "okaygate", version: $version,
         purl: $okaygate_url, hashes: [{alg: "SHA-256", content: $okaygate}]},
        {type: "application", "bom-ref": ($parent + ":okaygate-ready"), name: "okaygate-ready", version: $version,
         purl: $ready_url, hashes: [{alg: "SHA-256", content: $ready}]}]'
}

# Each executable: "okaygate-linux-arm64" and the like.
executables=$(for file in "$release"/okaygate-linux-* "$release"/okaygate-ready-linux-*; do
    name=${file##*/}
    platform=${name##*-linux-}
    jq -n --arg name "${name%-linux-*}" --arg file "$name" --arg version "$version" --arg platform "$platform" \
        --arg sha "$(sha "$file")" --arg revision "$revision" --argjson musl "$(musl_component "$name" "$platform")" '{
        type: "application", "bom-ref": $file, name: $name, version: $version,
        purl: ("pkg:generic/" + $name + "@" + $version + "?arch=" + $platform),
        hashes: [{alg: "SHA-256", content: $sha}],
        licenses: [{license: {id: "Apache-2.0"}}],
        properties: [{name: "file", value: $file}, {name: "architecture", value: $platform},
                     {name: "linking", value: "static"}, {name: "source revision", value: $revision}],
        components: [
            $musl,
            {type: "library", "bom-ref": ($file + ":libgcc"), name: "libgcc", version: $ARGS.named.gcc,
             licenses: [{expression: "GPL-3.0-or-later WITH GCC-exception-3.1"}],
             description: "the compiler'"'"'s arithmetic helpers, linked statically"}]}' --arg gcc "$gcc"
done | jq -s .)

packages=$(for file in "$release"/*.deb; do
    name=${file##*/}
    architecture=$(dpkg-deb -f "$file" Architecture)
    inside() { dpkg-deb --fsys-tarfile "$file" | tar -xOf - "./usr/bin/$1" | sha256sum | cut -d' ' -f1; }
    jq -n --arg file "$name" --arg version "$version" --arg sha "$(sha "$file")" --arg architecture "$architecture" \
        --argjson held "$(held "$name" "$(inside okaygate)" "$(inside okaygate-ready)")" '{
        type: "file", "bom-ref": $file, name: $file, version: $version,
        purl: ("pkg:deb/okaygate/okaygate@" + $version + "?arch=" + $architecture),
        hashes: [{alg: "SHA-256", content: $sha}], licenses: [{expression: "Apache-2.0 AND MIT"}],
        components: $held}'
done | jq -s .)

rpms=$(for file in "$release"/*.rpm; do
    name=${file##*/}
    architecture=$(rpm -qp --qf '%{ARCH}' "$file" 2> /dev/null)
    release_number=$(rpm -qp --qf '%{RELEASE}' "$file" 2> /dev/null)
    inside() { rpm2cpio "$file" | cpio --quiet -i --to-stdout "./usr/bin/$1" | sha256sum | cut -d' ' -f1; }
    jq -n --arg file "$name" --arg version "$version" --arg release "$release_number" --arg sha "$(sha "$file")" \
        --arg architecture "$architecture" \
        --argjson held "$(held "$name" "$(inside okaygate)" "$(inside okaygate-ready)")" '{
        type: "file", "bom-ref": $file, name: $file, version: ($version + "-" + $release),
        purl: ("pkg:rpm/okaygate/okaygate@" + $version + "-" + $release + "?arch=" + $architecture),
        hashes: [{alg: "SHA-256", content: $sha}], licenses: [{expression: "Apache-2.0 AND MIT"}],
        components: $held}'
done | jq -s .)

# The images: the archive's index names the manifest list, which names
# each platform's manifest, which names its layers.
archive=$(ls "$release"/okaygate-*.oci.tar)
blob() { tar -xOf "$archive" "blobs/sha256/${1#sha256:}"; }
list=$(tar -xOf "$archive" index.json | jq -r '.manifests[0].digest')
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
images=$(blob "$list" | jq -c '.manifests[]' | while read -r manifest; do
    rm -rf "${unpacked:?}"/* "$unpacked"/.[!.]* 2> /dev/null || true
    digest=$(echo "$manifest" | jq -r .digest)
    platform=$(echo "$manifest" | jq -r '.platform.architecture + (if .platform.variant then "/" + .platform.variant else "" end)')
    layers=$(blob "$digest" | jq -c '[.layers[] | {name: "layer", value: .digest}]')
    # The executables, read from the layers themselves.
    blob "$digest" | jq -r '.layers[] | .digest + " " + .mediaType' | while read -r layer type; do
        case $type in *gzip) blob "$layer" | tar -xzf - -C "$unpacked" ;; *) blob "$layer" | tar -xf - -C "$unpacked" ;; esac
    done
    arch=$(echo "$manifest" | jq -r '.platform.architecture + (if .platform.variant then "&variant=" + .platform.variant else "" end)')
    jq -n --arg digest "$digest" --arg platform "$platform" --arg version "$version" --argjson layers "$layers" \
        --arg arch "$arch" \
        --argjson held "$(held "image:$platform" "$(sha "$unpacked/okaygate")" "$(sha "$unpacked/okaygate-ready")")" '{
        type: "container", "bom-ref": ("image:" + $platform), name: "okaygate", version: $version,
        purl: ("pkg:oci/okaygate@" + ($digest | sub(":"; "%3A")) + "?arch=" + $arch + "&tag=" + $version),
        hashes: [{alg: "SHA-256", content: ($digest | ltrimstr("sha256:"))}], components: $held,
        properties: ([{name: "platform", value: ("linux/" + $platform)},
                      {name: "contents", value: "/okaygate, /okaygate-ready, /marker, /etc/i_am_okay -> /marker/i_am_okay"}]
                     + $layers)}'
done | jq -s .)

# The images in Docker's archive format, one a platform, by their files.
docker_archives=$(for file in "$release"/*.docker.tar; do
    [ -f "$file" ] || continue
    config=$(tar -xOf "$file" manifest.json | jq -r '.[0].Config')
    platform=$(tar -xOf "$file" "$config" | jq -r '.architecture + (if .variant then "/" + .variant else "" end)')
    jq -n --arg file "${file##*/}" --arg version "$version" --arg sha "$(sha "$file")" --arg platform "$platform" \
        --arg id "${config%.json}" '{
        type: "file", "bom-ref": $file, name: $file, version: $version,
        purl: ("pkg:docker/okaygate@" + $version + "?arch=" + ($platform | sub("/"; "&variant="))),
        hashes: [{alg: "SHA-256", content: $sha}], licenses: [{expression: "Apache-2.0 AND MIT"}],
        properties: [{name: "platform", value: ("linux/" + $platform)}, {name: "image id", value: ("sha256:" + $id)},
                     {name: "format", value: "docker-archive, for docker load and podman load"}]}'
done | jq -s .)

jq -n --arg version "$version" --arg created "$created" --arg revision "$revision" --arg list "$list" \
    --argjson executables "$executables" --argjson packages "$packages" --argjson rpms "$rpms" --argjson images "$images" \
    --argjson docker_archives "$docker_archives" '{
    bomFormat: "CycloneDX", specVersion: "1.5", version: 1,
    serialNumber: ("urn:uuid:" + ($revision | .[0:8] + "-" + .[8:12] + "-" + .[12:16] + "-" + .[16:20] + "-" + .[20:32])),
    metadata: {timestamp: $created,
               component: {type: "application", "bom-ref": "okaygate", name: "okaygate", version: $version,
                           licenses: [{license: {id: "Apache-2.0"}}],
                           properties: [{name: "source revision", value: $revision},
                                        {name: "image manifest list", value: $list}]}},
    components: ($executables + $packages + $rpms + $images + $docker_archives)}'
