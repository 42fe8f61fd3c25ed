#!/bin/sh
# Writes the software bill of materials of a release folder, as CycloneDX
# 1.5 JSON (the format whose own validator is packaged: the tests run it):
# each executable with its SHA-256, its architecture and the commit it was
# built from, statically linked with musl (its version as Debian ships it)
# and libgcc's helpers, with their licences; each Debian package; and each
# image of the OCI archive with its layers and what they hold. Generated
# from the files themselves; its only time is the commit's.
#
#   cmake/sbom.sh RELEASE_DIR VERSION SOURCE_DIR EPOCH > SBOM
set -eu
release=$1 version=$2 source=$3 epoch=$4
revision=$(git -C "$source" rev-parse HEAD 2> /dev/null || echo unknown)
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
musl=$(dpkg-query -W -f '${Version}' musl-dev 2> /dev/null | head -n 1 || echo unknown)
gcc=$(g++ -dumpfullversion 2> /dev/null || echo unknown)
sha() { sha256sum "$1" | cut -d' ' -f1; }

# Each executable: "okaygate-linux-arm64" and the like.
executables=$(for file in "$release"/okaygate-linux-* "$release"/okaygate-ready-linux-*; do
    name=${file##*/}
    jq -n --arg name "${name%-linux-*}" --arg file "$name" --arg version "$version" --arg platform "${name##*-linux-}" \
        --arg sha "$(sha "$file")" --arg revision "$revision" '{
        type: "application", "bom-ref": $file, name: $name, version: $version,
        hashes: [{alg: "SHA-256", content: $sha}],
        licenses: [{license: {id: "Apache-2.0"}}],
        properties: [{name: "file", value: $file}, {name: "architecture", value: $platform},
                     {name: "linking", value: "static"}, {name: "source revision", value: $revision}],
        components: [
            {type: "library", "bom-ref": ($file + ":musl"), name: "musl", version: $ARGS.named.musl,
             licenses: [{license: {id: "MIT"}}], description: "C library, linked statically (Debian musl-dev)"},
            {type: "library", "bom-ref": ($file + ":libgcc"), name: "libgcc", version: $ARGS.named.gcc,
             licenses: [{expression: "GPL-3.0-or-later WITH GCC-exception-3.1"}],
             description: "the compiler'"'"'s arithmetic helpers, linked statically"}]}' --arg musl "$musl" --arg gcc "$gcc"
done | jq -s .)

packages=$(for file in "$release"/*.deb; do
    name=${file##*/}
    jq -n --arg file "$name" --arg version "$version" --arg sha "$(sha "$file")" '{
        type: "file", "bom-ref": $file, name: $file, version: $version,
        hashes: [{alg: "SHA-256", content: $sha}], licenses: [{license: {id: "Apache-2.0"}}]}'
done | jq -s .)

# The images: the archive's index names the manifest list, which names
# each platform's manifest, which names its layers.
archive=$(ls "$release"/okaygate-*.oci.tar)
blob() { tar -xOf "$archive" "blobs/sha256/${1#sha256:}"; }
list=$(tar -xOf "$archive" index.json | jq -r '.manifests[0].digest')
images=$(blob "$list" | jq -c '.manifests[]' | while read -r manifest; do
    digest=$(echo "$manifest" | jq -r .digest)
    platform=$(echo "$manifest" | jq -r '.platform.architecture + (if .platform.variant then "/" + .platform.variant else "" end)')
    layers=$(blob "$digest" | jq -c '[.layers[] | {name: "layer", value: .digest}]')
    jq -n --arg digest "$digest" --arg platform "$platform" --arg version "$version" --argjson layers "$layers" '{
        type: "container", "bom-ref": ("image:" + $platform), name: "okaygate", version: $version,
        hashes: [{alg: "SHA-256", content: ($digest | ltrimstr("sha256:"))}],
        properties: ([{name: "platform", value: ("linux/" + $platform)},
                      {name: "contents", value: "/okaygate, /okaygate-ready, /marker, /etc/i_am_okay -> /marker/i_am_okay"}]
                     + $layers)}'
done | jq -s .)

jq -n --arg version "$version" --arg created "$created" --arg revision "$revision" --arg list "$list" \
    --argjson executables "$executables" --argjson packages "$packages" --argjson images "$images" '{
    bomFormat: "CycloneDX", specVersion: "1.5", version: 1,
    serialNumber: ("urn:uuid:" + ($revision | .[0:8] + "-" + .[8:12] + "-" + .[12:16] + "-" + .[16:20] + "-" + .[20:32])),
    metadata: {timestamp: $created,
               component: {type: "application", "bom-ref": "okaygate", name: "okaygate", version: $version,
                           licenses: [{license: {id: "Apache-2.0"}}],
                           properties: [{name: "source revision", value: $revision},
                                        {name: "image manifest list", value: $list}]}},
    components: ($executables + $packages + $images)}'
