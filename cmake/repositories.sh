#!/bin/sh
# Makes the release's package repositories from its packages: apt/, an apt
# repository made by reprepro (suite "stable", component "main", every
# architecture's .deb), and rpm/, a dnf repository made by createrepo_c
# (every architecture's RPM). With a GPG key (its fingerprint), both are
# signed with it: apt/dists/stable/InRelease and Release.gpg (by reprepro),
# rpm/repodata/repomd.xml.asc (its public key is the release's,
# okaygate-release-key.asc); and each gets the file of the system's list
# of sources that docs/installing.md's blocks write, line for line (the
# repositories test checks it): apt/okaygate.sources (deb822, Signed-By)
# and rpm/okaygate.repo (gpgcheck and repo_gpgcheck). Each names the key as
# a local file, the one that the user checked and installed: a key fetched
# again from the server would be whatever the server hands out then.
# Without a key both are made unsigned, which apt and dnf refuse as they
# are told to.
#
#   cmake/repositories.sh RELEASE_DIR URL [KEY]
#   (URL: where the release folder is served, for the sources files)
set -eu
release=$1 url=$2 key=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/okaygate-repositories-XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$release/apt" "$release/rpm"

# apt: reprepro's configuration and database in a folder of their own; only
# what apt reads (dists/, pool/) is published.
mkdir -p "$work/conf" "$release/apt"
architectures=$(for deb in "$release"/*.deb; do dpkg-deb -f "$deb" Architecture; done | sort -u | tr '\n' ' ')
{
    echo "Origin: okaygate"
    echo "Label: okaygate"
    echo "Suite: stable"
    echo "Codename: stable"
    echo "Architectures: ${architectures% }"
    echo "Components: main"
    echo "Description: okaygate, the start-up gate"
    if [ -n "$key" ]; then echo "SignWith: $key"; fi
} > "$work/conf/distributions"
reprepro --silent --basedir "$work" --outdir "$release/apt" --dbdir "$work/db" --confdir "$work/conf" \
    includedeb stable "$release"/*.deb
cat > "$release/apt/okaygate.sources" << EOF_SOURCES
Types: deb
URIs: $url/apt
Suites: stable
Components: main
Signed-By: /etc/apt/keyrings/okaygate.asc
EOF_SOURCES

# dnf: the RPMs and their metadata, with the times of the packages' own.
mkdir -p "$release/rpm"
cp "$release"/*.rpm "$release/rpm/"
epoch=${SOURCE_DATE_EPOCH:-0}
createrepo_c --quiet --no-database --revision "$epoch" --set-timestamp-to-revision "$release/rpm"
cat > "$release/rpm/okaygate.repo" << EOF_REPO
[okaygate]
name=okaygate
baseurl=$url/rpm
enabled=1
gpgcheck=1
repo_gpgcheck=1
gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-okaygate
metadata_expire=6h
EOF_REPO

if [ -n "$key" ]; then
    gpg --batch --yes --local-user "$key" --armor --detach-sign --output "$release/rpm/repodata/repomd.xml.asc" \
        "$release/rpm/repodata/repomd.xml"
fi
