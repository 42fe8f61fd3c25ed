#!/bin/sh
# Collects a release into BUILD_DIR/release: every architecture's okaygate
# and okaygate-ready, the Debian packages, the multi-architecture image as
# an OCI archive, and SHA256SUMS over all of them; with a GPG key (its
# fingerprint), SHA256SUMS.asc, a detached armoured signature made with it.
# Without one the release is complete but unsigned, and says so.
#
#   cmake/release.sh BUILD_DIR VERSION [KEY]
set -eu
build=$1 version=$2 key=${3:-}
release=$build/release
rm -rf "$release"
mkdir -p "$release"
cp "$build"/dist/okaygate-linux-* "$build"/dist/okaygate-ready-linux-* "$build"/packages/okaygate_"$version"_*.deb \
    "$build/dist/okaygate-$version.oci.tar" "$release/"
(cd "$release" && sha256sum -- * > SHA256SUMS)
if [ -n "$key" ]; then
    gpg --batch --yes --local-user "$key" --armor --detach-sign --output "$release/SHA256SUMS.asc" "$release/SHA256SUMS"
    echo "release: $release, SHA256SUMS signed by $key"
else
    echo "release: $release, unsigned (configure with -DRELEASE_SIGNING_KEY=<fingerprint> to sign SHA256SUMS)"
fi
