#!/bin/sh
# Installs what building okaygate needs, and with --test what its tests need
# too, from Debian's packages, only where missing: on a stock Debian 12 the
# README's commands need nothing else. The build itself never installs
# anything; this is the one place that does.
#
#   ./setup.sh           build: g++, cmake, make, musl-tools (musl is
#                        okaygate's C library)
#   ./setup.sh --test    also: GoogleTest; the cross compilers of every
#                        other architecture, their musl (through multiarch,
#                        or built from Debian's source package, so apt's
#                        source index is added, in a file of its own, with
#                        dpkg-dev to unpack it: cmake/platforms.txt says
#                        which) and qemu-user-static
#                        (every architecture's executable, run under
#                        emulation); podman, buildah, runc, docker.io,
#                        docker-compose, systemd-container and iproute2
#                        (the engine tests; the swarm's nodes in network
#                        namespaces); tini and catatonit (inits in front of
#                        okaygate, for the probe's tests); fuse-overlayfs
#                        (a file system that the probe's tests stop);
#                        strace (footprint benchmark); lintian (Debian
#                        package); rpm, rpmlint and cpio (the RPMs);
#                        reprepro, createrepo-c, dnf and python3 (the
#                        package repositories, served and installed from);
#                        debootstrap (the fresh-machine test); gnupg
#                        (the signed release); docker-registry, skopeo and
#                        curl (the signed image in a registry); clang and
#                        libclang-rt-14-dev (the fuzz targets, with their
#                        sanitizers); cppcheck, clang-tidy and clang-format (static
#                        analysis); jq and Node.js with the SBOM
#                        validator from the npm registry (tests/sbom, as
#                        its lock file pins it) and the Kubernetes
#                        manifests' (tests/kubernetes, the same way); git
#                        and tzdata
set -eu
PATH=$PATH:/usr/sbin:/sbin

packages="g++ cmake make musl-tools"
foreign=""
if [ "${1:-}" = --test ]; then
    packages="$packages libgtest-dev git tzdata podman buildah runc docker.io docker-compose systemd-container iproute2 tini catatonit fuse-overlayfs jq
        docker-registry skopeo curl
        strace lintian debootstrap qemu-user-static gnupg clang libclang-rt-14-dev cppcheck clang-tidy clang-format
        rpm rpmlint createrepo-c reprepro dnf cpio python3"
    # Every other platform's compiler and musl (cmake/platforms.txt): musl
    # through Debian's multiarch, or built from Debian's source package
    # (dpkg-dev unpacks it).
    platforms_file=$(dirname "$0")/cmake/platforms.txt
    # shellcheck source=cmake/platforms.sh
    . "$(dirname "$0")/cmake/platforms.sh"
    native=$(dpkg --print-architecture)
    for platform in $(platforms); do
        architecture=$(platform "$platform" debian)
        [ "$architecture" != "$native" ] || continue
        packages="$packages $(platform "$platform" cross)"
        if [ "$(platform "$platform" musl)" = multiarch ]; then
            packages="$packages musl-dev:$architecture"
            foreign="$foreign $architecture"
        fi
    done
    [ -z "$(platforms_where musl source)" ] || packages="$packages dpkg-dev"
fi

# Debian's source packages, for the musl built from source: apt fetches
# and verifies them as it does any package, from the mirror of the
# machine's own sources.
source_list=/etc/apt/sources.list.d/okaygate-sources.sources
sources_missing() {
    [ "${1:-}" = --test ] && [ ! -f "$source_list" ]
}
add_sources() {
    mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2> /dev/null | head -n 1)
    cat > "$source_list" << EOF_SOURCES
# Added by okaygate's setup.sh: Debian's source packages (the musl of
# $(platforms_where musl source | tr '\n' ' ' | sed 's/ $//') is built from musl's).
Types: deb-src
URIs: ${mirror:-http://deb.debian.org/debian}
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF_SOURCES
}

missing=""
for package in $packages; do
    dpkg-query -W -f '${Status}\n' "$package" 2> /dev/null | grep -q '^install ok installed$' ||
        missing="$missing $package"
done
# Node.js may come from elsewhere than Debian's package of that name.
if [ "${1:-}" = --test ] && ! command -v npm > /dev/null; then missing="$missing nodejs npm"; fi

# The validators of the SBOM and of the Kubernetes manifests, from the npm
# registry, as their lock files pin them.
install_validator() {
    [ "${1:-}" = --test ] || return 0
    for folder in sbom kubernetes; do
        [ -d "$(dirname "$0")/tests/$folder/node_modules" ] ||
            npm ci --prefix "$(dirname "$0")/tests/$folder" --silent --no-audit --no-fund
    done
}
if [ -z "$missing" ] && ! sources_missing "${1:-}"; then
    install_validator "${1:-}"
    exit 0
fi

if [ "$(id -u)" != 0 ]; then
    echo "setup.sh: missing:$missing${missing:+ }$(sources_missing "${1:-}" && echo "$source_list"). As root: ./setup.sh ${1:-}" >&2
    exit 1
fi
echo "setup.sh: installing$missing" >&2
if sources_missing "${1:-}"; then add_sources; fi
# musl for another architecture comes through Debian's multiarch.
for architecture in $foreign; do
    dpkg --print-foreign-architectures | grep -qx "$architecture" || dpkg --add-architecture "$architecture"
done
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086 # a list of package names, a word each
[ -z "$missing" ] || apt-get install -y -qq $missing > /dev/null
install_validator "${1:-}"
