#!/bin/sh
# Passes when a clean build of the release target, from a clone of the
# same commit in another folder, under umask 077 and with a riscv64 musl
# of its own made from source, is bit-identical (every executable, Debian
# package, RPM and image digest, the SBOM and SHA256SUMS, signatures
# aside) to the release made from the suite's own clean build: its
# executables, packaged and imaged by the same steps (cpack in its
# per-platform builds, cmake/rpm.sh, cmake/image.sh, cmake/release.sh);
# the clone's unsigned RPMs are the suite's to the bit, and its signed ones
# hold the same header and payload. And when the first, signed with a
# throwaway GPG key, has an SBOM that CycloneDX's own validator accepts and
# that names each file by its checksum (each RPM too, and each executable
# by one package URL wherever it is held), SHA256SUMS over every file that
# `sha256sum -c` accepts (and refuses once a file is changed), a signature
# that `gpg --verify` accepts and the key that made it, also through the
# verification block of docs/releases.md as printed, RPMs whose signature
# `rpm -K` finds good (and bad once changed) and that rpmlint passes, and
# both repositories signed; and when the unsigned one says so. The keys,
# the builds and podman's state live in a temporary folder, and the GPG
# agent is ended afterwards; the signed release and its key are left in
# HANDOFF_DIR for the tests that install from it (repository_test.sh,
# systemd_package_test.sh).
#
#   release_test.sh SOURCE_DIR VERSION SOURCE_MUSL SUITE_BUILD_DIR HANDOFF_DIR "PLATFORM..."
set -eu
source=$(cd "$1" && pwd) version=$2 suite_musl=$3 suite_build=$4 handoff=$5 platforms=$6
[ -d "$source/tests/sbom/node_modules" ] || { echo "the SBOM validator is missing: ./setup.sh --test"; exit 1; }
rm -rf "$handoff"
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

# RPM's name of a platform, from the platform table that the packages
# target reads.
platforms_file=$source/cmake/platforms.txt
# shellcheck source=cmake/platforms.sh
. "$source/cmake/platforms.sh"
rpm_architecture() { platform "$1" rpm; }

# The release of the suite's own build, unsigned, in $work/suite/build:
# its executables, each platform's Debian package made by cpack in its own
# build of them and its RPM by cmake/rpm.sh, as the packages target does,
# the images and the release.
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
        platform=$(basename "$(dirname "$config")")
        "$source/cmake/rpm.sh" "$build/packages" "$version" "$(rpm_architecture "$platform")" \
            "$build/dist/okaygate-linux-$platform" "$build/dist/okaygate-ready-linux-$platform" "$source" "$suite_build" || return 1
    done
    # In the release target's order of platforms: the images' history
    # names the layers built before.
    # shellcheck disable=SC2086 # the platforms, one word each
    with_podman "$source/cmake/image.sh" okaygate "$version" "$source" "$build/dist" $platforms &&
        "$source/cmake/release.sh" "$build" "$version" "$source" "$suite_musl" "$url"
}
# Where the clone's release says it is served: the build's default.
url=$(sed -n 's/^set(RELEASE_URL "\([^"]*\)".*/\1/p' "$source/cmake/release.cmake")
[ -n "$url" ] || { echo "no default RELEASE_URL in cmake/release.cmake"; exit 1; }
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

# What ships, by checksum, and the image list's manifest and index; the
# RPMs by their header and payload (a signature is the one part of an RPM
# that differs between a signed and an unsigned release); the SBOM without
# the RPMs' checksums, and SHA256SUMS without the lines of the files that
# signing changes (the RPMs, the repositories, the key).
shipped() {
    (cd "$work/$1/build/release" && sha256sum okaygate-linux-* okaygate-ready-linux-* ./*.deb ./*.docker.tar)
    for rpm in "$work/$1"/build/release/*.rpm; do
        echo "$(rpm -qp --qf '%{SHA256HEADER} %{PAYLOADDIGEST}' "$rpm" 2> /dev/null)  ${rpm##*/}"
    done
    jq -S 'del(.components[] | select(.purl | startswith("pkg:rpm/")) | .hashes)' "$work/$1"/build/release/okaygate-*.cdx.json |
        sha256sum
    grep -v -E '  (apt/|rpm/|okaygate-release-key\.asc$|.*\.rpm$|okaygate-.*\.cdx\.json$)' "$work/$1/build/release/SHA256SUMS"
    archive=$(ls "$work/$1"/build/release/okaygate-*.oci.tar)
    tar -xOf "$archive" index.json
    list=$(tar -xOf "$archive" index.json | sed -n 's/.*"digest":"sha256:\([0-9a-f]*\)".*/\1/p')
    tar -xOf "$archive" "blobs/sha256/$list"
}
shipped signed > "$work/signed.files"
shipped suite > "$work/suite.files"
head -n 46 "$work/signed.files"
if ! cmp -s "$work/signed.files" "$work/suite.files"; then
    diff "$work/signed.files" "$work/suite.files"
    echo "the release of a clone differs from that of the suite's build"
    exit 1
fi
[ "$(grep -c '^[0-9a-f]\{64\}  ' "$work/signed.files")" -eq 76 ] ||
    { echo "expected 18 executables, 9 packages, 10 Docker archives, the SBOM; the same and the OCI archive in SHA256SUMS"; exit 1; }
[ "$(grep -c '^[0-9a-f]\{64\} [0-9a-f]\{64\}  okaygate-.*\.rpm$' "$work/signed.files")" -eq 9 ] ||
    { echo "expected 9 RPMs"; exit 1; }
# The RPMs of two clean builds, in other folders and under other umasks, to the bit.
for rpm in "$work"/suite/build/packages/*.rpm; do
    cmp "$rpm" "$work/signed/build/packages/${rpm##*/}" || { echo "the clone's ${rpm##*/} differs from the suite's"; exit 1; }
done
[ "$(find "$work/signed/build/packages" -name '*.rpm' | wc -l)" -eq 9 ] || { echo "the packages target made no 9 RPMs"; exit 1; }
grep -q "unsigned" "$work/suite.log" || { echo "an unsigned release does not say so"; exit 1; }
for signature in SHA256SUMS.asc apt/dists/stable/InRelease apt/dists/stable/Release.gpg rpm/repodata/repomd.xml.asc; do
    [ ! -e "$work/suite/build/release/$signature" ] || { echo "an unsigned release has a signature: $signature"; exit 1; }
done

release=$work/signed/build/release
for file in okaygate-linux-amd64 okaygate-ready-linux-s390x okaygate-linux-riscv64 okaygate-ready-linux-armv5 \
            "okaygate_${version}_armhf.deb" "okaygate_${version}_armel.deb" "okaygate_${version}_i386.deb" \
            "okaygate_${version}_mips64el.deb" "okaygate_${version}_riscv64.deb" "okaygate-$version.oci.tar" \
            "okaygate-$version-linux-amd64.docker.tar" "okaygate-$version-linux-armv6.docker.tar" \
            "okaygate-$version.cdx.json" SHA256SUMS SHA256SUMS.asc okaygate-release-key.asc \
            "okaygate-$version-1.x86_64.rpm" "okaygate-$version-1.armv7hl.rpm" "okaygate-$version-1.armv5tel.rpm" \
            "okaygate-$version-1.riscv64.rpm" apt/dists/stable/InRelease apt/dists/stable/Release.gpg \
            "apt/pool/main/o/okaygate/okaygate_${version}_mips64el.deb" apt/okaygate.sources \
            "rpm/okaygate-$version-1.i686.rpm" rpm/repodata/repomd.xml rpm/repodata/repomd.xml.asc rpm/okaygate.repo; do
    [ -f "$release/$file" ] || { echo "missing: $file"; exit 1; }
done
# Every file of the release, the repositories' too, but SHA256SUMS and its signature.
[ "$(wc -l < "$release/SHA256SUMS")" -eq "$(find "$release" -type f ! -name 'SHA256SUMS*' | wc -l)" ] ||
    { echo "SHA256SUMS does not name every file"; exit 1; }
[ "$(find "$release" -maxdepth 1 -name '*.rpm' | wc -l)" -eq 9 ] || { echo "the release should hold 9 RPMs"; exit 1; }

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
(cd "$release" && GNUPGHOME=$work/user-gnupg run_block "$work/verify.sh" "compare this fingerprint with a second place|$fingerprint_end
every file \"OK\"|okaygate-linux-riscv64: OK|!FAILED
\"Good signature\" from the release key|Good signature") || { echo "the verification block of docs/releases.md"; exit 1; }
# Each RPM signed with the release key: rpm -K says so once the key is
# imported (into a database of the test's own), and says a changed one is
# bad; rpmlint passes them, with its settings and the messages explained
# in cmake/rpm/rpmlint.toml.
rpmdb=$work/rpmdb
mkdir -p "$rpmdb"
rpm --dbpath "$rpmdb" --import "$release/okaygate-release-key.asc"
for rpm in "$release"/*.rpm; do
    rpm --dbpath "$rpmdb" -K "$rpm" | grep -q ': digests signatures OK$' || { rpm --dbpath "$rpmdb" -Kv "$rpm"; echo "${rpm##*/}: signature not good"; exit 1; }
done
cp "$release/okaygate-$version-1.x86_64.rpm" "$work/changed.rpm"
printf 'x' | dd of="$work/changed.rpm" bs=1 seek=$(($(wc -c < "$work/changed.rpm") - 100)) conv=notrunc 2> /dev/null
if rpm --dbpath "$rpmdb" -K "$work/changed.rpm" > /dev/null 2>&1; then echo "a changed RPM passed rpm -K"; exit 1; fi
# rpmlint, which checks the signatures against rpm's database, as
# docs/building.md gives it the key: its block as printed, with the
# release's folder and the test's own for the database and the home.
readme_block "$source/docs/building.md" "mkdir -p /tmp/okaygate-rpm/db" | sed -e "s|/tmp/okaygate-rpm|$work/rpmlint|g" \
    -e "s|build/release/|$release/|g" -e "s| cmake/rpm/| $source/cmake/rpm/|" > "$work/rpmlint.sh"
[ -s "$work/rpmlint.sh" ] || { echo "no rpmlint block in docs/building.md"; exit 1; }
run_block "$work/rpmlint.sh" "0 errors, 0 warnings| 0 errors, 0 warnings" || { echo "the rpmlint block of docs/building.md"; exit 1; }
# Both repositories signed with it.
gpg --batch --verify "$release/rpm/repodata/repomd.xml.asc" "$release/rpm/repodata/repomd.xml" 2> /dev/null ||
    { echo "repomd.xml.asc is no good signature"; exit 1; }
gpg --batch --verify "$release/apt/dists/stable/InRelease" 2> /dev/null || { echo "InRelease is not signed"; exit 1; }
gpg --batch --verify "$release/apt/dists/stable/Release.gpg" "$release/apt/dists/stable/Release" 2> /dev/null ||
    { echo "Release.gpg is no good signature"; exit 1; }
# The SBOM names each RPM by its checksum and package URL, with the
# executables inside it; and every executable by one package URL wherever
# it is held (two in each of 9 Debian packages, 9 RPMs and 10 images; arm
# v7's and arm v5's apart).
for pair in "x86_64 amd64" "armv7hl arm" "armv5tel armv5" "riscv64 riscv64"; do
    file=okaygate-$version-1.${pair% *}.rpm
    jq -e --arg f "$file" --arg sha "$(sha256sum < "$release/$file" | cut -d' ' -f1)" \
        --arg purl "pkg:rpm/okaygate/okaygate@$version-1?arch=${pair% *}" \
        --arg held "$(sha256sum < "$release/okaygate-linux-${pair#* }" | cut -d' ' -f1)" \
        '.components[] | select(."bom-ref" == $f) | .hashes[0].content == $sha and .purl == $purl
         and ([.components[] | select(.name == "okaygate") | .hashes[0].content] == [$held])' "$sbom" > /dev/null ||
        { echo "the SBOM does not name $file by its checksum, URL and what it holds"; exit 1; }
done
jq -e '([.components[] | select(.type == "application") | {(.hashes[0].content): .purl}] | add) as $urls
       | [.components[] | .components[]? | select(.type == "application") | .purl == $urls[.hashes[0].content]]
       | length == 56 and all' "$sbom" > /dev/null ||
    { echo "an executable held in a package or an image has another package URL than its own"; exit 1; }
[ "$(jq -r '[.components[] | select(.type == "application") | .purl] | unique | length' "$sbom")" -eq 18 ] ||
    { echo "the 18 executables have no 18 package URLs"; exit 1; }
jq -e '.components[] | select(."bom-ref" == "image:arm/v6") | .components[] | select(.name == "okaygate")
       | .purl == "pkg:generic/okaygate@'"$version"'?arch=armv5"' "$sbom" > /dev/null ||
    { echo "the arm v6 image does not hold the armv5 okaygate by its URL"; exit 1; }

# The signed release and its key, for the package repositories' test.
mkdir -p "$handoff"
cp -a "$release" "$handoff/release"
cp -a "$GNUPGHOME" "$handoff/gnupg"
echo "$key" > "$handoff/key"

printf 'x' >> "$release/okaygate-linux-arm64"
if (cd "$release" && sha256sum -c --quiet SHA256SUMS > /dev/null 2>&1); then echo "a changed file passed"; exit 1; fi
echo "release: a clean build identical to the suite's, checksums verified, signature verified, unsigned release says so"
