#!/bin/sh
# Collects a release into BUILD_DIR/release: every architecture's okaygate
# and okaygate-ready, the Debian packages, the multi-architecture image as
# an OCI archive and each platform's image in Docker's archive format, its
# SBOM (cmake/sbom.sh), and SHA256SUMS over all of them; with a GPG key (its
# fingerprint), SHA256SUMS.asc, a detached armoured signature made with it.
# Without one the release is complete but unsigned, and says so. Every
# time in it is the commit's (or $SOURCE_DATE_EPOCH), so that two builds of
# one commit give the same files.
#
#   cmake/release.sh BUILD_DIR VERSION SOURCE_DIR RISCV64_MUSL [KEY]
set -eu
build=$1 version=$2 source=$3 riscv64_musl=$4 key=${5:-}
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct 2> /dev/null || echo 0)}
release=$build/release
rm -rf "$release"
mkdir -p "$release"
cp "$build"/dist/okaygate-linux-* "$build"/dist/okaygate-ready-linux-* "$build"/packages/okaygate_"$version"_*.deb \
    "$build/dist/okaygate-$version.oci.tar" "$build"/dist/okaygate-"$version"-linux-*.docker.tar "$release/"
"$source/cmake/sbom.sh" "$release" "$version" "$source" "$epoch" "$riscv64_musl" > "$release/okaygate-$version.cdx.json"
(cd "$release" && sha256sum -- * > SHA256SUMS)
if [ -n "$key" ]; then
    gpg --batch --yes --local-user "$key" --armor --detach-sign --output "$release/SHA256SUMS.asc" "$release/SHA256SUMS"
    # The public key that signed it, beside it: its fingerprint is what
    # users check against a second place before they trust it.
    gpg --batch --yes --armor --export "$key" > "$release/okaygate-release-key.asc"
    echo "release: $release, SHA256SUMS signed by $key"
else
    echo "release: $release, unsigned (configure with -DRELEASE_SIGNING_KEY=<fingerprint> to sign SHA256SUMS)"
fi
