#!/bin/sh
# Collects a release into BUILD_DIR/release: every architecture's okaygate
# and okaygate-ready, the Debian packages and RPMs, the multi-architecture
# image as an OCI archive and each platform's image in Docker's archive
# format, an apt and a dnf repository of the packages
# (cmake/repositories.sh), its SBOM (cmake/sbom.sh), and SHA256SUMS over
# every file. With a GPG key (its fingerprint), each RPM is signed with it
# (rpmsign), both repositories are, and SHA256SUMS.asc is a detached
# armoured signature of SHA256SUMS; the public key is beside them. Without
# one the release is complete but unsigned, and says so. Every time in it
# is the commit's (or $SOURCE_DATE_EPOCH), so that two builds of one commit
# give the same executables, packages and images.
#
#   cmake/release.sh BUILD_DIR VERSION SOURCE_DIR SOURCE_MUSL URL [KEY]
#   (SOURCE_MUSL: a musl built from source, for the SBOM: cmake/sbom.sh;
#   URL: where the release folder is served)
set -eu
build=$1 version=$2 source=$3 source_musl=$4 url=$5 key=${6:-}
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct 2> /dev/null || echo 0)}
release=$build/release
rm -rf "$release"
mkdir -p "$release"
cp "$build"/dist/okaygate-linux-* "$build"/dist/okaygate-ready-linux-* "$build"/packages/okaygate_"$version"_*.deb \
    "$build"/packages/okaygate-"$version"-1.*.rpm "$build/dist/okaygate-$version.oci.tar" \
    "$build"/dist/okaygate-"$version"-linux-*.docker.tar "$release/"
if [ -n "$key" ]; then
    # The public key that signs, beside what it signs: its fingerprint is
    # what users check against a second place before they trust it.
    gpg --batch --yes --armor --export "$key" > "$release/okaygate-release-key.asc"
    # gpg as the program that signs (rpm's default names gpg2).
    rpmsign --addsign --define "_gpg_name $key" --define "__gpg $(command -v gpg)" "$release"/*.rpm > /dev/null < /dev/null
fi
SOURCE_DATE_EPOCH=$epoch "$source/cmake/repositories.sh" "$release" "$url" "$key"
"$source/cmake/sbom.sh" "$release" "$version" "$source" "$epoch" "$source_musl" > "$release/okaygate-$version.cdx.json"
(cd "$release" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum -- > "$build/SHA256SUMS")
mv "$build/SHA256SUMS" "$release/SHA256SUMS"
if [ -n "$key" ]; then
    gpg --batch --yes --local-user "$key" --armor --detach-sign --output "$release/SHA256SUMS.asc" "$release/SHA256SUMS"
fi
# Readable by all, whatever the umask of whoever builds: a web server
# serves the folder as it is.
chmod -R u=rwX,go=rX "$release"
if [ -n "$key" ]; then
    echo "release: $release, SHA256SUMS, the RPMs and both repositories signed by $key"
else
    echo "release: $release, unsigned (configure with -DRELEASE_SIGNING_KEY=<fingerprint> to sign it)"
fi
