#!/bin/sh
# Passes when the release target collects every architecture's executables,
# the Debian packages and the image's OCI archive with an SBOM that
# CycloneDX's own validator accepts and that names each file by its
# checksum, and SHA256SUMS that `sha256sum -c` accepts (and refuses once a
# file is changed), signed with a throwaway GPG key that `gpg --verify`
# accepts; and when, without a key, it says that the release is unsigned. The key, the build and podman's state
# live in temporary folders, and the GPG agent is ended afterwards.
#
#   release_test.sh SOURCE_DIR VERSION
set -eu
source=$1 version=$2
[ -d "$source/tests/sbom/node_modules" ] || { echo "the SBOM validator is missing: ./setup.sh --test"; exit 1; }
work=$(mktemp -d /tmp/okaygate-release-XXXXXX)
export GNUPGHOME=$work/gnupg
cleanup() {
    gpgconf --kill all 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-generate-key 'okaygate release test <release@example.org>' ed25519 sign never
key=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')

export PODMAN="podman --root $work/root --runroot $work/run --storage-driver vfs --runtime runc --cgroup-manager cgroupfs --events-backend file"
cmake -S "$source" -B "$work/build" -DBUILD_TESTING=OFF -DOKAYGATE_ALL_PLATFORMS=ON -DRELEASE_SIGNING_KEY="$key" > /dev/null
cmake --build "$work/build" --target release > "$work/build.log" 2>&1 || { tail -n 30 "$work/build.log"; echo "the release target failed"; exit 1; }
release=$work/build/release
ls "$release"
for file in okaygate-linux-amd64 okaygate-ready-linux-s390x "okaygate_${version}_armhf.deb" "okaygate-$version.oci.tar" \
            "okaygate-$version.cdx.json" SHA256SUMS SHA256SUMS.asc okaygate-release-key.asc; do
    [ -f "$release/$file" ] || { echo "missing: $file"; exit 1; }
done
[ "$(wc -l < "$release/SHA256SUMS")" -eq 17 ] || { echo "SHA256SUMS should name 17 files"; exit 1; }

# The SBOM: valid, and each executable and package in it by its checksum,
# with musl and libgcc inside each executable.
sbom=$release/okaygate-$version.cdx.json
node "$source/tests/sbom/validate.mjs" "$sbom" || { echo "the SBOM is not valid CycloneDX 1.5"; exit 1; }
for file in "$release"/okaygate-linux-* "$release"/okaygate-ready-linux-* "$release"/*.deb; do
    name=${file##*/}
    listed=$(jq -r --arg f "$name" '.components[] | select(."bom-ref" == $f) | .hashes[0].content' "$sbom")
    [ "$listed" = "$(sha256sum "$file" | cut -d' ' -f1)" ] || { echo "the SBOM's checksum of $name is wrong"; exit 1; }
done
[ "$(jq '[.components[] | select(.type == "application") | .components[].name] | unique' -c "$sbom")" = '["libgcc","musl"]' ] ||
    { echo "the executables' static libraries are not listed"; exit 1; }
[ "$(jq '[.components[] | select(.type == "container")] | length' "$sbom")" -eq 5 ] || { echo "not five images"; exit 1; }
(cd "$release" && sha256sum -c --quiet SHA256SUMS) || { echo "sha256sum -c failed"; exit 1; }
gpg --batch --verify "$release/SHA256SUMS.asc" "$release/SHA256SUMS" 2> "$work/verify" ||
    { cat "$work/verify"; echo "gpg --verify failed"; exit 1; }
# The key beside it is the one that signed, by its fingerprint, and a
# keyring that holds only that key verifies the signature.
shipped=$(gpg --batch --with-colons --show-keys "$release/okaygate-release-key.asc" | awk -F: '$1 == "fpr" { print $10; exit }')
[ "$shipped" = "$key" ] || { echo "the release's key is $shipped, not the signing key $key"; exit 1; }
gpg --batch --no-default-keyring --keyring "$work/users.kbx" --import "$release/okaygate-release-key.asc" 2> /dev/null
gpg --batch --no-default-keyring --keyring "$work/users.kbx" --verify "$release/SHA256SUMS.asc" "$release/SHA256SUMS" 2> /dev/null ||
    { echo "the shipped key does not verify the signature"; exit 1; }
# The SBOM: each executable's musl is its own architecture's, and every
# component has a package URL; the packages and images hold the executables.
[ "$(jq -r '[.components[] | select(.type == "application") | .components[] | select(.name == "musl") | .version] | unique | .[]' "$sbom")" = \
  "$(dpkg-query -W -f '${Version}\n' musl-dev:amd64)" ] || { echo "musl's version is not Debian's"; exit 1; }
[ "$(jq '[.components[] | select(.purl == null)] | length' "$sbom")" -eq 0 ] || { echo "a component without a purl"; exit 1; }
jq -e '.components[] | select(."bom-ref" == "okaygate-linux-arm64") | .purl == "pkg:generic/okaygate@'"$version"'?arch=arm64"' "$sbom" > /dev/null ||
    { echo "the arm64 executable's purl is wrong"; exit 1; }
for holder in "okaygate_${version}_arm64.deb" "image:arm64/v8"; do
    held=$(jq -r --arg h "$holder" '.components[] | select(."bom-ref" == $h) | .components[] | select(.name == "okaygate") | .hashes[0].content' "$sbom")
    [ "$held" = "$(sha256sum < "$release/okaygate-linux-arm64" | cut -d' ' -f1)" ] ||
        { echo "$holder does not hold the arm64 okaygate: $held"; exit 1; }
done
printf 'x' >> "$release/okaygate-linux-arm64"
if (cd "$release" && sha256sum -c --quiet SHA256SUMS > /dev/null 2>&1); then echo "a changed file passed"; exit 1; fi

cmake -S "$source" -B "$work/build" -DRELEASE_SIGNING_KEY= > /dev/null
cmake --build "$work/build" --target release > "$work/unsigned.log" 2>&1 || { tail -n 30 "$work/unsigned.log"; exit 1; }
grep -q "unsigned" "$work/unsigned.log" || { echo "an unsigned release does not say so"; exit 1; }
[ ! -e "$release/SHA256SUMS.asc" ] || { echo "an unsigned release kept a signature"; exit 1; }
echo "release: checksums verified, signature verified, unsigned release says so"
