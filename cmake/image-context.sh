#!/bin/sh
# Makes the build context of the Containerfile in DIR: the executables
# OKAYGATE and OKAYGATE_READY as "okaygate" and "okaygate-ready", an empty
# folder "marker", "etc/i_am_okay", a symbolic link to /marker/i_am_okay,
# and the Containerfile itself, as "Dockerfile" (the name that both docker
# and podman look for), with the version, the source's revision and its
# commit's date as the defaults of its labels, so that a plain
# `docker build DIR` labels the image right. Every time stamp is the
# commit's, for reproducible images.
#
#   cmake/image-context.sh DIR OKAYGATE OKAYGATE_READY EPOCH VERSION SOURCE_DIR
set -eu
dir=$1 epoch=$4 version=$5 source=$6
revision=$(git -C "$source" rev-parse HEAD 2> /dev/null || echo unknown)
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
rm -rf "$dir"
mkdir -p "$dir/marker" "$dir/etc"
# Modes set outright: a maintainer's umask (077, say) must not leave
# /okaygate unreadable to the image's user 65532.
install -m 0755 "$2" "$dir/okaygate"
install -m 0755 "$3" "$dir/okaygate-ready"
ln -s /marker/i_am_okay "$dir/etc/i_am_okay"
sed -e "s|^ARG VERSION=.*|ARG VERSION=$version|" -e "s|^ARG REVISION=.*|ARG REVISION=$revision|" \
    -e "s|^ARG CREATED=.*|ARG CREATED=$created|" "$source/Containerfile" > "$dir/Dockerfile"
chmod 755 "$dir/marker" "$dir/etc"
chmod 644 "$dir/Dockerfile"
find "$dir" -exec touch -h -d "@$epoch" {} +
