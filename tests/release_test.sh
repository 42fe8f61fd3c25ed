#!/bin/sh
# Passes when a clean build of the release target, from a clone of the
# same commit in another folder, under umask 077 and with a riscv64 musl
# of its own made from source, is bit-identical (every executable, Debian
# package and image digest, the SBOM and SHA256SUMS) to the release made
# from the suite's own clean build: its executables, packaged and imaged
# by the same steps (cpack in its per-platform builds, cmake/image.sh,
# cmake/release.sh); and when the first, signed with a throwaway GPG key,
# has an SBOM that CycloneDX's own validator accepts and that names each
# file by its checksum, SHA256SUMS that `sha256sum -c` accepts (and refuses
# once a file is changed), a signature that `gpg --verify` accepts and the
# key that made it, also through the verification block of
# docs/releases.md as printed; and when the unsigned one says so. The keys,
# the builds and podman's state live in a temporary folder, and the GPG
# agent is ended afterwards.
#
#   release_test.sh SOURCE_DIR VERSION RISCV64_MUSL SUITE_BUILD_DIR "PLATFORM..."
set -eu
source=$(cd "$1" && pwd) version=$2 suite_musl=$3 suite_build=$4 platforms=$5
[ -d "$source/tests/sbom/node_modules" ] || { echo "the SBOM validator is missing: ./setup.sh --test"; exit 1; }
work=$(mktemp -d /tmp/okaygate-release-XXXXXX)
export GNUPGHOME="$work/gnupg"
cleanup() {
    gpgconf --kill all 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
commit=$(git -C "$source" rev-parse HEAD)
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-generate-key 'okaygate release test <release@example.org>' ed25519 sign never
key=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')

# podman with its state in a folder of its own (a short path: podman's run
# folder needs one), for a command; the state is removed afterwards.
#   with_podman COMMAND...
with_podman() {
    state=$(mktemp -d /tmp/okaygate-podman-XXXXXX)
    status=0
    PODMAN="podman --root $state/root --runroot $state/run --storage-driver vfs --runtime runc --cgroup-manager cgroupfs --events-backend file" \
        "$@" || status=$?
    podman --root "$state/root" --runroot "$state/run" --storage-driver vfs rmi -a -f > /dev/null 2>&1 || true
    rm -rf "$state"
    return "$status"
}

# One clean build of the release from a clone of its own, signed, under
# umask 077; its log in $work/signed.log.
release_from_a_clone() {
    git clone -q "$source" "$work/signed/src"
    git -C "$work/signed/src" checkout -q "$commit"
    umask 077
    # shellcheck disable=SC2016 # expanded by the inner shell, from its arguments
    with_podman sh -c 'cmake -S "$1" -B "$2" -DBUILD_TESTING=OFF -DOKAYGATE_ALL_PLATFORMS=ON -DRELEASE_SIGNING_KEY="$3" &&
                       cmake --build "$2" --target release --parallel "$(nproc)"' sh "$work/signed/src" "$work/signed/build" "$key"
}

# The release of the suite's own build, unsigned, in $work/suite/build:
# its executables, each platform's package made by cpack in its own build
# of them, as the packages target does, the images and the release.
release_of_the_suite() {
    build=$work/suite/build
    mkdir -p "$build/dist" "$build/packages"
    cp "$suite_build"/dist/okaygate-linux-* "$suite_build"/dist/okaygate-ready-linux-* "$build/dist/"
    epoch=$(git -C "$source" log -1 --format=%ct)
    for config in "$suite_build"/dist-build/*/CPackConfig.cmake; do
        staging=$build/packages/$(basename "$(dirname "$config")").staging
        (umask 022 && SOURCE_DATE_EPOCH=$epoch cpack -G DEB -B "$staging" --config "$config" > /dev/null) || return 1
        mv "$staging"/okaygate_*.deb "$build/packages/"
        rm -rf "$staging"
    done
    # In the release target's order of platforms: the images' history
    # names the layers built before.
    # shellcheck disable=SC2086 # the platforms, one word each
    with_podman "$source/cmake/image.sh" okaygate "$version" "$source" "$build/dist" $platforms &&
        "$source/cmake/release.sh" "$build" "$version" "$source" "$suite_musl"
}
release_from_a_clone > "$work/signed.log" 2>&1 &
signed=$!
release_of_the_suite > "$work/suite.log" 2>&1 &
suite=$!
failed=""
wait "$signed" || failed="$failed signed"
wait "$suite" || failed="$failed suite"
for name in $failed; do
    tail -n 30 "$work/$name.log"
    echo "the $name release failed"
    exit 1
done

# What ships, by checksum, and the image list's manifest and index.
shipped() {
    (cd "$work/$1/build/release" && sha256sum okaygate-linux-* okaygate-ready-linux-* ./*.deb ./*.docker.tar okaygate-*.cdx.json SHA256SUMS)
    archive=$(ls "$work/$1"/build/release/okaygate-*.oci.tar)
    tar -xOf "$archive" index.json
    list=$(tar -xOf "$archive" index.json | sed -n 's/.*"digest":"sha256:\([0-9a-f]*\)".*/\1/p')
    tar -xOf "$archive" "blobs/sha256/$list"
}
shipped signed > "$work/signed.files"
shipped suite > "$work/suite.files"
head -n 39 "$work/signed.files"
if ! cmp -s "$work/signed.files" "$work/suite.files"; then
    diff "$work/signed.files" "$work/suite.files"
    echo "the release of a clone differs from that of the suite's build"
    exit 1
fi
[ "$(grep -c '^[0-9a-f]\{64\}  ' "$work/signed.files")" -eq 39 ] ||
    { echo "expected 18 executables, 9 packages, 10 Docker archives, the SBOM and SHA256SUMS"; exit 1; }
grep -q "unsigned" "$work/suite.log" || { echo "an unsigned release does not say so"; exit 1; }
[ ! -e "$work/suite/build/release/SHA256SUMS.asc" ] || { echo "an unsigned release has a signature"; exit 1; }

release=$work/signed/build/release
for file in okaygate-linux-amd64 okaygate-ready-linux-s390x okaygate-linux-riscv64 okaygate-ready-linux-armv5 \
            "okaygate_${version}_armhf.deb" "okaygate_${version}_armel.deb" "okaygate_${version}_i386.deb" \
            "okaygate_${version}_mips64el.deb" "okaygate_${version}_riscv64.deb" "okaygate-$version.oci.tar" \
            "okaygate-$version-linux-amd64.docker.tar" "okaygate-$version-linux-armv6.docker.tar" \
            "okaygate-$version.cdx.json" SHA256SUMS SHA256SUMS.asc okaygate-release-key.asc; do
    [ -f "$release/$file" ] || { echo "missing: $file"; exit 1; }
done
[ "$(wc -l < "$release/SHA256SUMS")" -eq 39 ] || { echo "SHA256SUMS should name 39 files"; exit 1; }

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
[ "$(jq '[.components[] | select(.type == "container")] | length' "$sbom")" -eq 10 ] || { echo "not ten images"; exit 1; }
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
# The SBOM: each executable's musl is Debian's version (riscv64's built
# from Debian's source package of it), and every component has a package
# URL; the packages and images hold the executables.
[ "$(jq -r '[.components[] | select(.type == "application") | .components[] | select(.name == "musl") | .version] | unique | .[]' "$sbom")" = \
  "$(dpkg-query -W -f '${Version}\n' musl-dev:amd64)" ] || { echo "musl's version is not Debian's"; exit 1; }
jq -e '.components[] | select(."bom-ref" == "okaygate-linux-riscv64") | .components[] | select(.name == "musl")
       | .purl == "pkg:deb/debian/musl@'"$(dpkg-query -W -f '${Version}' musl-dev:amd64)"'?arch=source"' "$sbom" > /dev/null ||
    { echo "riscv64's musl is not named as built from Debian's source package"; exit 1; }
[ "$(jq '[.components[] | select(.purl == null)] | length' "$sbom")" -eq 0 ] || { echo "a component without a purl"; exit 1; }
jq -e '.components[] | select(."bom-ref" == "okaygate-linux-arm64") | .purl == "pkg:generic/okaygate@'"$version"'?arch=arm64"' "$sbom" > /dev/null ||
    { echo "the arm64 executable's purl is wrong"; exit 1; }
for pair in "okaygate_${version}_arm64.deb arm64" "image:arm64/v8 arm64" "image:arm/v5 armv5" "image:arm/v6 armv5" \
            "okaygate_${version}_riscv64.deb riscv64" "image:386 386"; do
    holder=${pair% *} platform=${pair#* }
    held=$(jq -r --arg h "$holder" '.components[] | select(."bom-ref" == $h) | .components[] | select(.name == "okaygate") | .hashes[0].content' "$sbom")
    [ "$held" = "$(sha256sum < "$release/okaygate-linux-$platform" | cut -d' ' -f1)" ] ||
        { echo "$holder does not hold the $platform okaygate: $held"; exit 1; }
done
# Each Docker archive is its platform's, by its file's checksum.
for pair in "amd64 amd64" "armv6 arm&variant=v6" "riscv64 riscv64"; do
    file=okaygate-$version-linux-${pair%% *}.docker.tar
    jq -e --arg f "$file" --arg sha "$(sha256sum < "$release/$file" | cut -d' ' -f1)" --arg purl "pkg:docker/okaygate@$version?arch=${pair#* }" \
        '.components[] | select(."bom-ref" == $f) | .hashes[0].content == $sha and .purl == $purl' "$sbom" > /dev/null ||
        { echo "the SBOM does not name $file by its checksum and platform"; exit 1; }
done
# The verification block of docs/releases.md as printed, in the release's folder,
# by a user whose keyring is empty.
# shellcheck source=tests/readme.sh
. "$source/tests/readme.sh"
readme_block "$source/docs/releases.md" "gpg --show-keys --with-fingerprint okaygate-release-key.asc" > "$work/verify.sh"
[ -s "$work/verify.sh" ] || { echo "no verification block in docs/releases.md"; exit 1; }
mkdir -m 700 "$work/user-gnupg"
fingerprint_end=$(echo "$key" | cut -c21- | sed 's/..../& /g; s/ $//')
(cd "$release" && GNUPGHOME=$work/user-gnupg run_block "$work/verify.sh" "compare this fingerprint with a second place|1|$fingerprint_end
every file \"OK\"|1|okaygate-linux-riscv64: OK|!FAILED
\"Good signature\" from the release key|1|Good signature") || { echo "the verification block of docs/releases.md"; exit 1; }
printf 'x' >> "$release/okaygate-linux-arm64"
if (cd "$release" && sha256sum -c --quiet SHA256SUMS > /dev/null 2>&1); then echo "a changed file passed"; exit 1; fi
echo "release: a clean build identical to the suite's, checksums verified, signature verified, unsigned release says so"
